#include "worker/report_outbox.h"

#include <algorithm>

#include "core/json_reader.h"
#include "core/logging.h"

namespace quorval::worker {

namespace {

constexpr char kOutboxLogTarget[] = "quorval_desktop_lib::worker";

}  // namespace

core::Duration outbox_backoff(std::uint32_t failures) {
  constexpr core::Duration first = std::chrono::seconds(5);
  constexpr core::Duration most = std::chrono::minutes(5);
  core::Duration d = first;
  for (std::uint32_t i = 1; i < failures && d < most; ++i) d *= 2;
  return std::min(d, most);
}

std::string kept_report_lease(const UndeliveredReport& report) {
  auto body = core::parse_json(report.body);
  if (!body) return {};
  const auto* lease = body->find("lease_token");
  return lease && lease->is_string() ? lease->as_string() : std::string();
}

void ReportOutbox::log_change(const OutboxEntry& e, std::string_view what) const {
  core::logger(kOutboxLogTarget)->info("device task outcome report {}: task {}", what, e.record.task_id);
}

std::uint64_t ReportOutbox::keep(Sealed record, std::optional<OutboxState> state) {
  std::string lease = record.undelivered ? kept_report_lease(*record.undelivered) : std::string();
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    // The same task and lease: the newer report replaces the older one.
    if (it->second.record.task_id == record.task_id && it->second.lease_token == lease) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  OutboxEntry e;
  e.serial = next_serial_++;
  e.lease_token = std::move(lease);
  e.record = std::move(record);
  e.state = state.value_or(OutboxState::due);
  e.next_attempt = clock_.now();
  log_change(e, e.state == OutboxState::waiting_credential ? "kept until the next sign-in" : "kept, to be sent");
  const auto serial = e.serial;
  entries_.emplace(serial, std::move(e));
  return serial;
}

std::vector<OutboxEntry> ReportOutbox::take_due() {
  std::vector<OutboxEntry> due;
  const auto now = clock_.now();
  std::lock_guard lock(mutex_);
  for (auto& [serial, e] : entries_) {
    if (e.state != OutboxState::due || e.next_attempt > now) continue;
    e.state = OutboxState::sending;
    due.push_back(e);
  }
  return due;
}

bool ReportOutbox::settled(std::uint64_t serial, bool lost) {
  constexpr std::size_t kLostFinalsKept = 64;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(serial);
  if (it == entries_.end()) return false;
  const auto& undelivered = it->second.record.undelivered;
  if (lost && undelivered && undelivered->action != "yield") {
    if (lost_finals_.size() >= kLostFinalsKept) lost_finals_.erase(lost_finals_.begin());
    lost_finals_.push_back(it->second.record);
  }
  const std::string task_id = it->second.record.task_id;
  const std::string lease = it->second.lease_token;
  log_change(it->second, "settled");
  entries_.erase(it);
  return std::none_of(entries_.begin(), entries_.end(), [&](const auto& kv) {
    return kv.second.record.task_id == task_id && kv.second.lease_token == lease;
  });
}

void ReportOutbox::failed(std::uint64_t serial, const std::string& reason) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(serial);
  if (it == entries_.end()) return;
  auto& e = it->second;
  ++e.failures;
  e.next_attempt = clock_.now() + outbox_backoff(e.failures);
  e.state = OutboxState::due;
  // One line when the reason changes, not one per attempt.
  if (!e.record.undelivered || e.record.undelivered->reason != reason) {
    if (e.record.undelivered) e.record.undelivered->reason = reason;
    log_change(e, "not taken, sent again later");
  }
}

void ReportOutbox::hold_for_credential() {
  std::lock_guard lock(mutex_);
  for (auto& [serial, e] : entries_) {
    if (e.state == OutboxState::waiting_credential) continue;
    e.state = OutboxState::waiting_credential;
    log_change(e, "kept until the next sign-in");
  }
}

void ReportOutbox::credential_restored() {
  const auto now = clock_.now();
  std::lock_guard lock(mutex_);
  for (auto& [serial, e] : entries_) {
    // A new credential is a new chance: the back-off starts again.
    if (e.state == OutboxState::sending) continue;
    e.state = OutboxState::due;
    e.failures = 0;
    e.next_attempt = now;
  }
}

void ReportOutbox::due_now() {
  const auto now = clock_.now();
  std::lock_guard lock(mutex_);
  for (auto& [serial, e] : entries_) {
    if (e.state == OutboxState::due) e.next_attempt = std::min(e.next_attempt, now);
  }
}

std::vector<OutboxEntry> ReportOutbox::drop_all() {
  std::vector<OutboxEntry> out;
  std::lock_guard lock(mutex_);
  for (auto& [serial, e] : entries_) out.push_back(std::move(e));
  entries_.clear();
  return out;
}

bool ReportOutbox::empty() const {
  std::lock_guard lock(mutex_);
  return entries_.empty();
}

bool ReportOutbox::any_due() const {
  const auto now = clock_.now();
  std::lock_guard lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& kv) {
    return kv.second.state == OutboxState::due && kv.second.next_attempt <= now;
  });
}

bool ReportOutbox::holds_task(const std::string& task_id) const {
  std::lock_guard lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const auto& kv) { return kv.second.record.task_id == task_id; });
}

std::optional<UndeliveredReport> ReportOutbox::final_report_of(const std::string& task_id) const {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    const auto& e = it->second;
    if (e.record.task_id != task_id || !e.record.undelivered) continue;
    if (e.record.undelivered->action == "yield") continue;
    return e.record.undelivered;
  }
  for (auto it = lost_finals_.rbegin(); it != lost_finals_.rend(); ++it) {
    if (it->task_id == task_id) return it->undelivered;
  }
  return std::nullopt;
}

void ReportOutbox::forget_final(const std::string& task_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(lost_finals_, [&](const Sealed& r) { return r.task_id == task_id; });
}

std::size_t ReportOutbox::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace quorval::worker
