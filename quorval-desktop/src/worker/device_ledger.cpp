#include "worker/device_ledger.h"

#include <sqlite3.h>

#include <chrono>
#include <optional>

#include "core/crypto.h"
#include "core/logging.h"
#include "worker/worker.h"

namespace quorval::worker {
namespace {

constexpr char kPoisoned[] = "device ledger poisoned";

std::string db_error(sqlite3* db) {
  return db ? sqlite3_errmsg(db) : "out of memory";
}

// One prepared statement, finalized on every path.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  std::expected<void, std::string> ready() const {
    if (rc_ != SQLITE_OK) return std::unexpected(db_error(db_));
    return {};
  }
  std::expected<void, std::string> bind_text(int index, std::string_view text) {
    if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) !=
        SQLITE_OK) {
      return std::unexpected(db_error(db_));
    }
    return {};
  }
  std::expected<void, std::string> bind_int64(int index, std::int64_t v) {
    if (sqlite3_bind_int64(stmt_, index, v) != SQLITE_OK) return std::unexpected(db_error(db_));
    return {};
  }
  // True for a row, false when done.
  std::expected<bool, std::string> step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(db_error(db_));
  }
  // The column as text; none when it is not text.
  std::optional<std::string> text(int column) {
    if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::nullopt;
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

std::expected<void, std::string> run_once(sqlite3* db, const char* sql, std::string_view p1 = {},
                                          bool bind = false) {
  Statement st(db, sql);
  if (auto r = st.ready(); !r) return r;
  if (bind) {
    if (auto r = st.bind_text(1, p1); !r) return r;
  }
  auto done = st.step();
  if (!done) return std::unexpected(done.error());
  return {};
}

std::int64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : ms;
}

constexpr char kDeleteOne[] = "DELETE FROM device_task_ledger WHERE id_hash = ?1";

}  // namespace

DeviceLedger::DeviceLedger(sqlite3* db, const LedgerKey& key) : key_(key), lock_(kPoisoned, Connection{db}) {}

DeviceLedger::~DeviceLedger() {
  auto g = lock_.lock_ignoring_poison();
  sqlite3_close_v2(g->db);
}

std::expected<std::shared_ptr<DeviceLedger>, std::string> ledger_schema(const std::filesystem::path& path,
                                                                        const LedgerKey& key) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string error = db_error(db);
    sqlite3_close_v2(db);
    return std::unexpected(error);
  }
  auto created =
      run_once(db,
               "CREATE TABLE IF NOT EXISTS device_task_ledger (id_hash TEXT PRIMARY KEY, sealed TEXT "
               "NOT NULL, updated_ms INTEGER NOT NULL)");
  if (!created) {
    sqlite3_close_v2(db);
    return std::unexpected(created.error());
  }
  return std::shared_ptr<DeviceLedger>(new DeviceLedger(db, key));
}

std::shared_ptr<DeviceLedger> open_device_ledger(const std::filesystem::path& folder,
                                                 core::CredentialStore& store) {
  auto log = core::logger(kWorkerLogTarget);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    log->error("device ledger unavailable: {}", ec.message());
    return nullptr;
  }
  auto key = core::journal_key(store);
  if (!key) {
    log->error("device ledger unavailable: {}", key.error());
    return nullptr;
  }
  auto ledger = ledger_schema(folder / kLedgerFileName, *key);
  if (!ledger) {
    log->error("device ledger unavailable: {}", ledger.error());
    return nullptr;
  }
  return std::move(*ledger);
}

std::expected<std::vector<Sealed>, std::string> load_ledger(DeviceLedger& ledger) {
  auto g = ledger.lock_ledger();
  if (!g) return std::unexpected(g.error());
  sqlite3* db = (*g)->db;
  std::vector<std::pair<std::string, std::string>> rows;
  {
    Statement st(db, "SELECT id_hash, sealed FROM device_task_ledger ORDER BY rowid");
    if (auto r = st.ready(); !r) return std::unexpected(r.error());
    for (;;) {
      auto row = st.step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto id_hash = st.text(0);
      auto sealed = st.text(1);
      if (!id_hash || !sealed) return std::unexpected("device ledger column is not text");
      rows.emplace_back(std::move(*id_hash), std::move(*sealed));
    }
  }
  std::vector<Sealed> out;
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
    if (auto r = run_once(db, kDeleteOne, id_hash, true); !r) return std::unexpected(r.error());
  }
  return out;
}

std::expected<void, std::string> upsert_ledger_entry(DeviceLedger& ledger, std::string_view task_id,
                                                     std::string_view kind, TaskPhase phase) {
  auto json = core::write_json(Sealed{std::string(task_id), std::string(kind), phase});
  if (!json) return std::unexpected(json.error().message);
  // Sealing needs no lock; only the statement does.
  auto sealed = core::seal_journal_token(ledger.key(), *json);
  if (!sealed) return std::unexpected(sealed.error());
  auto g = ledger.lock_ledger();
  if (!g) return std::unexpected(g.error());
  Statement st(
      (*g)->db,
      "INSERT INTO device_task_ledger (id_hash, sealed, updated_ms) VALUES (?1, ?2, ?3)\n"
      "ON CONFLICT(id_hash) DO UPDATE SET sealed = excluded.sealed, updated_ms = excluded.updated_ms");
  if (auto r = st.ready(); !r) return r;
  if (auto r = st.bind_text(1, core::sha256_hex(task_id)); !r) return r;
  if (auto r = st.bind_text(2, *sealed); !r) return r;
  if (auto r = st.bind_int64(3, now_ms()); !r) return r;
  auto done = st.step();
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<void, std::string> delete_ledger_entry(DeviceLedger& ledger, std::string_view task_id) {
  auto g = ledger.lock_ledger();
  if (!g) return std::unexpected(g.error());
  return run_once((*g)->db, kDeleteOne, core::sha256_hex(task_id), true);
}

std::expected<void, std::string> clear_ledger(DeviceLedger& ledger) {
  auto g = ledger.lock_ledger();
  if (!g) return std::unexpected(g.error());
  return run_once((*g)->db, "DELETE FROM device_task_ledger");
}

void record_task_phase(const std::shared_ptr<DeviceLedger>* ledger, std::string_view task_id, TaskKind kind,
                       TaskPhase phase) {
  if (!ledger || !*ledger) return;
  auto r = upsert_ledger_entry(**ledger, task_id, task_kind_word(kind), phase);
  if (!r) core::logger(kWorkerLogTarget)->warn("device ledger write failed: {}", r.error());
}

}  // namespace quorval::worker
