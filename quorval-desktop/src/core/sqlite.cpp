#include "core/sqlite.h"

#include <string>
#include <utility>

#include <sqlite3.h>

#include "core/sqlite_files.h"

namespace quorval::core {

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

SqliteStatement::~SqliteStatement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

SqliteError SqliteStatement::error() const {
  return SqliteError{sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)};
}

std::expected<void, SqliteError> SqliteStatement::bind(int index, const SqlParam& value) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::monostate>(value)) {
    rc = sqlite3_bind_null(stmt_, index);
  } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
    rc = sqlite3_bind_int64(stmt_, index, *i);
  } else {
    const auto text = std::get<std::string_view>(value);
    rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  if (rc != SQLITE_OK) return std::unexpected(error());
  return {};
}

void SqliteStatement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::expected<bool, SqliteError> SqliteStatement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  auto e = error();
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(e));
}

std::expected<int, SqliteError> SqliteStatement::run() {
  for (;;) {
    auto more = step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
  }
  return sqlite3_changes(db_);
}

bool SqliteStatement::column_is_null(int col) const {
  return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}

std::int64_t SqliteStatement::column_int(int col) const {
  return sqlite3_column_int64(stmt_, col);
}

std::string SqliteStatement::column_text(int col) const {
  const auto* p = sqlite3_column_text(stmt_, col);
  const int n = sqlite3_column_bytes(stmt_, col);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::optional<std::string> SqliteStatement::column_optional_text(int col) const {
  if (column_is_null(col)) return std::nullopt;
  return column_text(col);
}

std::expected<SqliteDatabase, SqliteError> SqliteDatabase::open(const std::filesystem::path& path,
                                                                std::chrono::milliseconds busy_timeout) {
  if (auto prepared = prepare_private_files(path); !prepared) return std::unexpected(prepared.error());
  sqlite3* db = nullptr;
  // SQLite takes the name in UTF-8 on every platform.
  const auto name = path.u8string();
  const int rc = sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK) {
    SqliteError e{rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
    sqlite3_close(db);
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, static_cast<int>(busy_timeout.count()));
  return SqliteDatabase(db);
}

SqliteDatabase::SqliteDatabase(SqliteDatabase&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

SqliteDatabase& SqliteDatabase::operator=(SqliteDatabase&& other) noexcept {
  if (this != &other) {
    cache_.clear();
    if (db_) sqlite3_close(db_);
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

SqliteDatabase::~SqliteDatabase() {
  cache_.clear();  // statements first: a connection with live statements does not close
  if (db_) sqlite3_close(db_);
}

SqliteError SqliteDatabase::error() const {
  return SqliteError{sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)};
}

std::expected<void, SqliteError> SqliteDatabase::exec(std::string_view sql) {
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    SqliteError e{rc, message ? message : sqlite3_errmsg(db_)};
    sqlite3_free(message);
    return std::unexpected(std::move(e));
  }
  return {};
}

std::expected<SqliteStatement, SqliteError> SqliteDatabase::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error());
  return SqliteStatement(db_, stmt);
}

std::expected<SqliteStatement*, SqliteError> SqliteDatabase::cached(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    it = cache_.emplace(std::string(sql), std::make_unique<SqliteStatement>(std::move(*stmt))).first;
  }
  it->second->reset();
  return it->second.get();
}

std::expected<std::string, SqliteError> SqliteDatabase::query_text(std::string_view sql) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::string();
  return stmt->column_text(0);
}

std::expected<SqliteTransaction, SqliteError> SqliteTransaction::begin(SqliteDatabase& db) {
  auto r = db.exec("BEGIN IMMEDIATE");
  if (!r) return std::unexpected(r.error());
  return SqliteTransaction(&db);
}

SqliteTransaction::~SqliteTransaction() {
  if (db_) (void)db_->exec("ROLLBACK");
}

std::expected<void, SqliteError> SqliteTransaction::commit() {
  if (!db_) return std::unexpected(SqliteError{SQLITE_MISUSE, "transaction already finished"});
  auto r = db_->exec("COMMIT");
  if (!r) return r;  // still open: the destructor rolls it back
  db_ = nullptr;
  return {};
}

std::expected<void, SqliteError> use_durable_wal(SqliteDatabase& db) {
  auto mode = db.query_text("PRAGMA journal_mode = WAL");
  if (!mode) return std::unexpected(mode.error());
  if (*mode != "wal") return std::unexpected(SqliteError{SQLITE_ERROR, "the database kept journal mode " + *mode});
  if (auto sync = db.exec("PRAGMA synchronous = FULL"); !sync) return std::unexpected(sync.error());
  auto level = db.query_text("PRAGMA synchronous");
  if (!level) return std::unexpected(level.error());
  if (*level != "2") return std::unexpected(SqliteError{SQLITE_ERROR, "the database kept synchronous " + *level});
  return {};
}

}  // namespace quorval::core
