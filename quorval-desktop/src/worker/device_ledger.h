#pragma once

// The device ledger `device-ledger.sqlite3`: every task this computer claimed and has not finished,
// so that after a crash the worker can tell the service which tasks were in flight. One table; what
// a row says (task id, kind, phase) is sealed under the journal key, so the file shows only a hash of
// the task id and the time of the last write.
//
// One connection behind one lock (`lock_`); every operation holds it for its statements, so they
// never interleave, and every write runs in a transaction that rolls back unless committed. Calls
// are synchronous and short. A lock left broken by a failed holder gives "device ledger poisoned".

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json_record.h"
#include "core/sealed_token.h"
#include "core/sqlite.h"
#include "core/sync.h"
#include "worker/device_records.h"

namespace quorval::worker {

inline constexpr char kLedgerLogTarget[] = "quorval_desktop_lib::worker::ledger";
inline constexpr std::string_view kLedgerFileName = core::kLedgerFileName;

// An outcome report the service did not take because it rejected the credential: kept in the row,
// with why, until the device signs in again.
struct UndeliveredReport {
  std::string action;  // the report's last path segment: "complete", "fail" or "yield"
  std::string body;    // the report's JSON body as it was sent, lease token included
  std::string reason;  // why it is still here
  friend bool operator==(const UndeliveredReport&, const UndeliveredReport&) = default;
};

// The plaintext of one row. A row belongs to one task and one lease of it: a task handed out again
// under a new lease gets a row of its own, so nothing said about the old lease (its kept report, its
// 409) touches the new run's row. Rows written before leases were kept name none.
struct Sealed {
  std::string task_id;
  std::string kind;  // any text is kept as read
  TaskPhase phase = TaskPhase::claimed;
  std::optional<UndeliveredReport> undelivered;
  std::optional<std::string> lease_token;
  friend bool operator==(const Sealed&, const Sealed&) = default;
};

inline auto describe_json(std::type_identity<UndeliveredReport>) {
  using namespace core;
  using U = UndeliveredReport;
  return json_record<U>("UndeliveredReport", required_field("action", &U::action),
                        required_field("body", &U::body), required_field("reason", &U::reason));
}

inline auto describe_json(std::type_identity<Sealed>) {
  using namespace core;
  return json_record<Sealed>("Sealed", required_field("task_id", &Sealed::task_id),
                             required_field("kind", &Sealed::kind), required_field("phase", &Sealed::phase),
                             optional_field("undelivered", &Sealed::undelivered).omitted_when_absent(),
                             optional_field("lease_token", &Sealed::lease_token).omitted_when_absent());
}

// The ledger's word for a write that failed because the disk is full.
inline constexpr std::string_view kLedgerStorageFull = "this computer's storage is full";
inline constexpr std::string_view kLedgerUnrecorded = "this computer could not record the task";

// The reason a task whose claim the ledger could not write is handed back with.
std::string ledger_yield_reason(std::string_view ledger_error);

// The journal key: the ledger and the operator journal seal under the one key of core::journal_key.
using LedgerKey = core::SealKey;

class DeviceLedger {
 public:
  DeviceLedger(const DeviceLedger&) = delete;
  DeviceLedger& operator=(const DeviceLedger&) = delete;
  ~DeviceLedger();

  struct Connection {
    explicit Connection(core::SqliteDatabase database) : database(std::move(database)) {}
    core::SqliteDatabase database;
    // The same connection's raw handle, for reading the file behind the ledger's back (tests).
    sqlite3* db = database.handle();
    // Rows whose delete failed (a full disk): tried again before every later write, so a finished
    // task's row does not outlive the shortage and come back as "uncertain" at the next start.
    std::set<std::string> pending_deletes;
  };
  // The connection, or "device ledger poisoned".
  std::expected<core::PoisonLock<Connection>::Guard, std::string> lock_ledger() { return lock_.lock(); }
  const LedgerKey& key() const { return key_; }

 private:
  friend std::expected<std::shared_ptr<DeviceLedger>, std::string> ledger_schema(const std::filesystem::path&,
                                                                                 const LedgerKey&);
  DeviceLedger(core::SqliteDatabase db, const LedgerKey& key);

  const LedgerKey key_;  // fixed after construction
  core::PoisonLock<Connection> lock_;
};

// Opens (creating when missing) the file and its table. The error is the database's text.
std::expected<std::shared_ptr<DeviceLedger>, std::string> ledger_schema(const std::filesystem::path& path,
                                                                        const LedgerKey& key);

// The ledger in `folder` (created when missing), sealed under the journal key that core::journal_key
// gets or creates: the one key path shared with the operator journal. Null on any failure, logged as
// "device ledger unavailable: ..." (the worker then runs without a ledger). Blocks on the credential
// store: call on the blocking pool.
std::shared_ptr<DeviceLedger> open_device_ledger(const std::filesystem::path& folder,
                                                 core::CredentialStore& store);

// The same opening with its reason; logs as open_device_ledger does.
std::expected<std::shared_ptr<DeviceLedger>, LedgerOpenError> open_device_ledger_checked(
    const std::filesystem::path& folder, core::CredentialStore& store);

// The readable records in the order they were first recorded. A row that cannot be opened (sealed
// under another key, damaged) is logged and kept aside where it is: skipped, never deleted, so a key
// that comes back makes it readable again.
std::expected<std::vector<Sealed>, std::string> load_ledger(DeviceLedger& ledger);
// The row of a task under one lease; an empty lease is the row of a task that named none.
std::expected<void, std::string> upsert_ledger_entry(DeviceLedger& ledger, std::string_view task_id,
                                                     std::string_view kind, TaskPhase phase,
                                                     std::string_view lease_token = {});
// The whole row, an undelivered report included, under its task and lease.
std::expected<void, std::string> upsert_ledger_record(DeviceLedger& ledger, const Sealed& record);
// Deleting a row that is not there succeeds. Only the row of that task and lease goes.
std::expected<void, std::string> delete_ledger_entry(DeviceLedger& ledger, std::string_view task_id,
                                                     std::string_view lease_token = {});
std::expected<void, std::string> delete_ledger_record(DeviceLedger& ledger, const Sealed& record);
std::expected<void, std::string> clear_ledger(DeviceLedger& ledger);

// Records the phase when there is a ledger; a failure is logged and returned.
std::expected<void, std::string> record_task_phase(const std::shared_ptr<DeviceLedger>* ledger,
                                                   std::string_view task_id, std::string_view lease_token,
                                                   TaskKind kind, TaskPhase phase);

}  // namespace quorval::worker
