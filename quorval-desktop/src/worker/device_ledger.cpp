#include "worker/device_ledger.h"

#include <array>
#include <chrono>
#include <optional>
#include <utility>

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
  return std::unexpected(e.message);
}

// Runs one write statement with its parameters inside a transaction of its own.
std::expected<void, std::string> write_once(core::SqliteDatabase& db, std::string_view sql,
                                            std::initializer_list<core::SqlParam> params = {}) {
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

std::int64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : ms;
}

}  // namespace

DeviceLedger::DeviceLedger(core::SqliteDatabase db, const LedgerKey& key)
    : key_(key), lock_(kPoisoned, Connection{std::move(db)}) {}

DeviceLedger::~DeviceLedger() = default;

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
  std::vector<std::string> unreadable;
  for (const auto& [id_hash, sealed] : rows) {
    auto plain = core::open_journal_token(ledger.key(), sealed);
    if (plain) {
      auto record = core::read_json_text<Sealed>(*plain);
      if (record) {
        out.push_back(std::move(*record));
        continue;
      }
    }
    core::logger(kLedgerLogTarget)->warn("dropping an unreadable device ledger entry");
    unreadable.push_back(id_hash);
  }
  if (unreadable.empty()) return out;
  // All drops or none: a failed delete leaves every unreadable row for the next load to drop.
  auto tx = core::SqliteTransaction::begin(db);
  if (!tx) return failed(tx.error());
  auto st = db.prepare(kDeleteOne);
  if (!st) return failed(st.error());
  for (const auto& id_hash : unreadable) {
    st->reset();
    if (auto bound = st->bind(1, std::string_view(id_hash)); !bound) return failed(bound.error());
    if (auto ran = st->run(); !ran) return failed(ran.error());
  }
  if (auto committed = tx->commit(); !committed) return failed(committed.error());
  return out;
}

std::expected<void, std::string> upsert_ledger_entry(DeviceLedger& ledger, std::string_view task_id,
                                                     std::string_view kind, TaskPhase phase) {
  return upsert_ledger_record(ledger, Sealed{std::string(task_id), std::string(kind), phase});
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
  const std::string id_hash = core::sha256_hex(task_id);
  return write_once((*g)->database, kUpsert,
                    {std::string_view(id_hash), std::string_view(*sealed), now_ms()});
}

std::expected<void, std::string> delete_ledger_entry(DeviceLedger& ledger, std::string_view task_id) {
  auto g = ledger.lock_ledger();
  if (!g) return std::unexpected(g.error());
  const std::string id_hash = core::sha256_hex(task_id);
  return write_once((*g)->database, kDeleteOne, {std::string_view(id_hash)});
}

std::expected<void, std::string> clear_ledger(DeviceLedger& ledger) {
  auto g = ledger.lock_ledger();
  if (!g) return std::unexpected(g.error());
  return write_once((*g)->database, kDeleteAll);
}

void record_task_phase(const std::shared_ptr<DeviceLedger>* ledger, std::string_view task_id, TaskKind kind,
                       TaskPhase phase) {
  if (!ledger || !*ledger) return;
  auto r = upsert_ledger_entry(**ledger, task_id, task_kind_word(kind), phase);
  if (!r) core::logger(kWorkerLogTarget)->warn("device ledger write failed: {}", r.error());
}

}  // namespace quorval::worker
