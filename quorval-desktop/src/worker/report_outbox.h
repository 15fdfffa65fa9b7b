#pragma once

// The outcome reports the service has not taken yet: one entry per task and lease, each in an
// explicit delivery state, sent again with a bounded back-off. The supervisor fills it, the worker
// asks it what is due and tells it how each attempt ended, the status reads it.
//
// An attempt's end names the entry it sent (its serial): a newer report kept for the same task
// meanwhile is never erased by the older one's answer. Each change of an entry's state is logged
// once, never every attempt.
//
// Own lock, never held across a wait; no other lock is taken under it.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "worker/device_ledger.h"

namespace quorval::worker {

enum class OutboxState : std::uint8_t {
  due,                  // to be sent at `next_attempt`
  sending,              // an attempt is under way
  waiting_credential,   // the service rejected the credential: held until the device signs in again
};

struct OutboxEntry {
  std::uint64_t serial = 0;
  std::string lease_token;  // empty when the kept body named none
  Sealed record;            // `undelivered` always set
  OutboxState state = OutboxState::due;
  std::uint32_t failures = 0;
  core::MonoTime next_attempt{};
};

// Back-off after the n-th failed attempt in a row: 5 s doubling, at most 5 minutes.
core::Duration outbox_backoff(std::uint32_t failures);

class ReportOutbox {
 public:
  explicit ReportOutbox(core::Clock& clock) : clock_(clock) {}
  ReportOutbox(const ReportOutbox&) = delete;
  ReportOutbox& operator=(const ReportOutbox&) = delete;

  // Keeps `record` (its `undelivered` set) for its task and lease, due at once; a report kept before
  // for the same task and lease is replaced. Returns the entry's serial.
  std::uint64_t keep(Sealed record, std::optional<OutboxState> state = std::nullopt);

  // The entries due now, each marked sending (no entry goes out twice at once).
  std::vector<OutboxEntry> take_due();

  // How the attempt of entry `serial` ended. Each affects only that entry, if it is still there.
  // Delivered or lost for good: the entry goes; true when it was there and no other entry of its task
  // and lease remains (its ledger row may go then).
  // `lost`: the service refused it for good (its lease was gone); a final report is then remembered
  // for `final_report_of`, so a new lease of the task still hears how this device's run ended.
  bool settled(std::uint64_t serial, bool lost = false);
  // Failed in a way a later attempt may pass: due again after the back-off.
  void failed(std::uint64_t serial, const std::string& reason);
  // The credential was rejected: every entry, those under way included, waits for the next sign-in.
  void hold_for_credential();
  // A credential was installed: the held entries are due at once.
  void credential_restored();

  // Entries waiting out a back-off are due at once (a sign-out's last chance).
  void due_now();
  // Forgets every entry and returns them (for a sign-out, or another device signed in).
  std::vector<OutboxEntry> drop_all();

  bool empty() const;
  bool any_due() const;
  // Whether a report of `task_id` is kept and not yet delivered.
  bool holds_task(const std::string& task_id) const;
  // The newest kept report of `task_id` that says how a run ended (complete or fail, not a yield):
  // the task ran here already, so a new lease of it gets this report rather than a second run.
  // Reports whose lease was gone are looked at too (the last 64 of them).
  std::optional<UndeliveredReport> final_report_of(const std::string& task_id) const;
  // A new lease of the task took its final report: it is not handed out again.
  void forget_final(const std::string& task_id);
  std::size_t size() const;

 private:
  void log_change(const OutboxEntry& e, std::string_view what) const;

  core::Clock& clock_;
  mutable std::mutex mutex_;
  std::uint64_t next_serial_ = 1;                // guarded by mutex_
  std::map<std::uint64_t, OutboxEntry> entries_;  // guarded by mutex_; by serial, oldest first
  std::vector<Sealed> lost_finals_;                // guarded by mutex_; oldest first, at most 64
};

// The lease token a kept report body names, or empty.
std::string kept_report_lease(const UndeliveredReport& report);

}  // namespace quorval::worker
