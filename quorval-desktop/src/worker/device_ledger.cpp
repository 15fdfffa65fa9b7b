#include "worker/device_ledger.h"

#include <array>
#include <chrono>
#include <optional>
#include <utility>

#include <sqlite3.h>

#include "core/crypto.h"
#include "core/logging.h"
#include "core/private_file.h"
#include "core/sqlite_schema.h"
#include "worker/worker.h"

namespace quorval::worker {
namespace {

constexpr char kPoisoned[] = "device ledger poisoned";
// One connection serves the worker; the time-out only matters to another process holding the file.
constexpr std::chrono::milliseconds kBusyTimeout{5000};

// The ledger's schema versions. The first is the schema of the files written before versions were
// kept; a later change of the table is a step appended here, never an edit of an earlier one.
constexpr std::string_view kSchemaV1 =
    "CREATE TABLE IF NOT EXISTS device_task_ledger (id_hash TEXT PRIMARY KEY, sealed TEXT "
    "NOT NULL, updated_ms INTEGER NOT NULL)";
constexpr std::array<std::string_view, 1> kSchemaSteps = {kSchemaV1};
constexpr core::SqliteSchema kSchema{
    kSchemaSteps, "This device's ledger was written by a newer version of Quorval; update Quorval to use it."};
// The third column tells whether both are text, which the reader requires.
constexpr char kSelectAll[] =
    "SELECT id_hash, sealed, typeof(id_hash) = 'text' AND typeof(sealed) = 'text' FROM device_task_ledger "
    "ORDER BY rowid";
constexpr char kUpsert[] =
    "INSERT INTO device_task_ledger (id_hash, sealed, updated_ms) VALUES (?1, ?2, ?3)\n"
    "ON CONFLICT(id_hash) DO UPDATE SET sealed = excluded.sealed, updated_ms = excluded.updated_ms";
constexpr char kDeleteOne[] = "DELETE FROM device_task_ledger WHERE id_hash = ?1";
constexpr char kDeleteAll[] = "DELETE FROM device_task_ledger";

std::unexpected<std::string> failed(const core::SqliteError& e) {
  if ((e.code & 0xff) == SQLITE_FULL) return std::unexpected(std::string(kLedgerStorageFull));
  return std::unexpected(e.message);
}

std::expected<void, std::string> write_in_transaction(core::SqliteDatabase& db, std::string_view sql,
                                                      std::initializer_list<core::SqlParam> params) {
  auto tx = core::SqliteTransaction::begin(db);
  if (!tx) return failed(tx.error());
  auto st = db.prepare(sql);
  if (!st) return failed(st.error());
  int index = 1;
  for (const auto& p : params) {
    if (auto bound = st->bind(index++, p); !bound) return failed(bound.error());
  }
  if (auto ran = st->run(); !ran) return failed(ran.error());
  if (auto committed = tx->commit(); !committed) return failed(committed.error());
  return {};
}

// Runs one write statement with its parameters inside a transaction of its own. After a failure the
// write-ahead log is checkpointed and truncated: on a full disk it would otherwise keep the space
// the failed write took, and the disk would stay full.
std::expected<void, std::string> write_once(core::SqliteDatabase& db, std::string_view sql,
                                            std::initializer_list<core::SqlParam> params = {}) {
  auto written = write_in_transaction(db, sql, params);
  if (!written) (void)db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  return written;
}

// The deletes that failed before, tried again first; those that pass are forgotten.
void retry_pending_deletes(DeviceLedger::Connection& c) {
  for (auto it = c.pending_deletes.begin(); it != c.pending_deletes.end();) {
    if (!write_once(c.database, kDeleteOne, {std::string_view(*it)})) return;
    it = c.pending_deletes.erase(it);
  }
}

// The row's key: a hash of the task id alone for a row without a lease (as rows were keyed before
// leases were kept), of the id and the lease otherwise. Task ids hold no line break.
std::string row_key(std::string_view task_id, std::string_view lease_token) {
  if (lease_token.empty()) return core::sha256_hex(task_id);
  std::string both(task_id);
  both += '\n';
  both += lease_token;
  return core::sha256_hex(both);
}

std::int64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : ms;
}

}  // namespace

DeviceLedger::DeviceLedger(core::SqliteDatabase db, const LedgerKey& key)
    : key_(key), lock_(kPoisoned, Connection{std::move(db)}) {}

// A delete still owed is tried once more as the ledger closes: room may have come back since the last
// write, and a row left now would read as "uncertain" at the next start.
DeviceLedger::~DeviceLedger() {
  if (auto g = lock_ledger()) retry_pending_deletes(**g);
}

std::expected<std::shared_ptr<DeviceLedger>, std::string> ledger_schema(const std::filesystem::path& path,
                                                                        const LedgerKey& key) {
  auto db = core::SqliteDatabase::open(path, kBusyTimeout);
  if (!db) return failed(db.error());
  // A newer program's ledger is refused before anything here could change it.
  if (auto known = core::refuse_newer_schema(*db, kSchema); !known) return failed(known.error());
  // The same durable journal mode as the operator journal: a claimed task survives a power cut.
  if (auto wal = core::use_durable_wal(*db); !wal) return failed(wal.error());
  if (auto schema = core::apply_schema(*db, kSchema); !schema) return failed(schema.error());
  return std::shared_ptr<DeviceLedger>(new DeviceLedger(std::move(*db), key));
}

std::expected<std::shared_ptr<DeviceLedger>, LedgerOpenError> open_device_ledger_checked(
    const std::filesystem::path& folder, core::CredentialStore& store) {
  auto log = core::logger(kWorkerLogTarget);
  auto fail = [&](bool wait, std::string message, bool newer_file = false) {
    log->error("device ledger unavailable: {}", message);
    return std::unexpected(LedgerOpenError{wait, std::move(message), newer_file});
  };
  if (auto made = core::ensure_private_folder(folder); !made) return fail(false, made.error());
  auto key = core::journal_key(store, folder);
  if (!key) return fail(key.error().kind == core::SealKeyError::Kind::wait, std::move(key.error().message));
  auto ledger = ledger_schema(folder / kLedgerFileName, *key);
  if (!ledger) {
    const bool newer_file = ledger.error() == kSchema.newer_file_sentence;
    return fail(false, std::move(ledger.error()), newer_file);
  }
  return std::move(*ledger);
}

std::shared_ptr<DeviceLedger> open_device_ledger(const std::filesystem::path& folder,
                                                 core::CredentialStore& store) {
  auto opened = open_device_ledger_checked(folder, store);
  return opened ? std::move(*opened) : nullptr;
}

std::expected<std::vector<Sealed>, std::string> load_ledger(DeviceLedger& ledger) {
  auto g = ledger.lock_ledger();
  if (!g) return std::unexpected(g.error());
  retry_pending_deletes(**g);
  auto& db = (*g)->database;
  std::vector<std::pair<std::string, std::string>> rows;
  {
    auto st = db.prepare(kSelectAll);
    if (!st) return failed(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return failed(row.error());
      if (!*row) break;
      if (st->column_int(2) == 0) return std::unexpected("device ledger column is not text");
      rows.emplace_back(st->column_text(0), st->column_text(1));
    }
  }
  std::vector<Sealed> out;
  std::size_t unreadable = 0;
  for (const auto& [id_hash, sealed] : rows) {
    auto plain = core::open_journal_token(ledger.key(), sealed);
    if (plain) {
      auto record = core::read_json_text<Sealed>(*plain);
      if (record) {
        out.push_back(std::move(*record));
        continue;
      }
    }
    ++unreadable;
  }
  // Kept, not deleted: a row sealed under a key that is not the one in use now (a keyring restored
  // later, another account's key) would otherwise be lost for good, and with it what the device did.
  if (unreadable > 0) {
    core::logger(kLedgerLogTarget)
        ->warn("device ledger: {} unreadable entr{} kept aside", unreadable, unreadable == 1 ? "y" : "ies");
  }
  return out;
}

std::expected<void, std::string> upsert_ledger_entry(DeviceLedger& ledger, std::string_view task_id,
                                                     std::string_view kind, TaskPhase phase,
                                                     std::string_view lease_token) {
  Sealed record{std::string(task_id), std::string(kind), phase};
  if (!lease_token.empty()) record.lease_token = std::string(lease_token);
  return upsert_ledger_record(ledger, record);
}

std::expected<void, std::string> upsert_ledger_record(DeviceLedger& ledger, const Sealed& record) {
  const std::string_view task_id = record.task_id;
  auto json = core::write_json(record);
  if (!json) return std::unexpected(json.error().message);
  // Sealing needs no lock; only the statement does.
  auto sealed = core::seal_journal_token(ledger.key(), *json);
  if (!sealed) return std::unexpected(sealed.error());
  auto g = ledger.lock_ledger();
  if (!g) return std::unexpected(g.error());
  retry_pending_deletes(**g);
  const std::string id_hash = row_key(task_id, record.lease_token.value_or(std::string()));
  auto written = write_once((*g)->database, kUpsert,
                            {std::string_view(id_hash), std::string_view(*sealed), now_ms()});
  // The row written again is the one to keep.
  if (written) (*g)->pending_deletes.erase(id_hash);
  return written;
}

std::expected<void, std::string> delete_ledger_entry(DeviceLedger& ledger, std::string_view task_id,
                                                     std::string_view lease_token) {
  auto g = ledger.lock_ledger();
  if (!g) return std::unexpected(g.error());
  retry_pending_deletes(**g);
  const std::string id_hash = row_key(task_id, lease_token);
  auto deleted = write_once((*g)->database, kDeleteOne, {std::string_view(id_hash)});
  if (!deleted) (*g)->pending_deletes.insert(id_hash);
  return deleted;
}

std::expected<void, std::string> delete_ledger_record(DeviceLedger& ledger, const Sealed& record) {
  return delete_ledger_entry(ledger, record.task_id, record.lease_token.value_or(std::string()));
}

std::expected<void, std::string> clear_ledger(DeviceLedger& ledger) {
  auto g = ledger.lock_ledger();
  if (!g) return std::unexpected(g.error());
  auto cleared = write_once((*g)->database, kDeleteAll);
  if (cleared) (*g)->pending_deletes.clear();
  return cleared;
}

std::string ledger_yield_reason(std::string_view ledger_error) {
  if (ledger_error == kLedgerStorageFull) return std::string(kLedgerStorageFull);
  return std::string(kLedgerUnrecorded);
}

std::expected<void, std::string> record_task_phase(const std::shared_ptr<DeviceLedger>* ledger,
                                                   std::string_view task_id, std::string_view lease_token,
                                                   TaskKind kind, TaskPhase phase) {
  if (!ledger || !*ledger) return {};
  auto r = upsert_ledger_entry(**ledger, task_id, task_kind_word(kind), phase, lease_token);
  if (!r) core::logger(kWorkerLogTarget)->warn("device ledger write failed: {}", r.error());
  return r;
}

}  // namespace quorval::worker
