#pragma once

// A small RAII layer over the SQLite C API: a connection, prepared statements with numbered
// parameters, and a transaction that rolls back unless committed. Errors are the database's own text.
//
// A Database and its statements belong to one thread at a time; open one connection per operation or
// per thread (SQLite serialises writers between connections with its busy time-out). Statements must
// not outlive the Database they were prepared on.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

struct sqlite3;
struct sqlite3_stmt;

namespace quorval::core {

struct SqliteError {
  int code = 0;         // the extended result code
  std::string message;  // sqlite3_errmsg text, or ours for conversions
};

// A value bound to a numbered parameter: NULL, integer or text.
using SqlParam = std::variant<std::monostate, std::int64_t, std::string_view>;

class SqliteStatement {
 public:
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  ~SqliteStatement();

  // Binds ?index (from 1). Text is copied by SQLite.
  std::expected<void, SqliteError> bind(int index, const SqlParam& value);
  // Clears bindings and resets, so the statement runs again.
  void reset();
  // One step: true when a row is ready, false when done.
  std::expected<bool, SqliteError> step();
  // Steps to the end; the number of rows changed by the statement.
  std::expected<int, SqliteError> run();

  bool column_is_null(int col) const;
  std::int64_t column_int(int col) const;
  std::string column_text(int col) const;
  std::optional<std::string> column_optional_text(int col) const;

 private:
  friend class SqliteDatabase;
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  SqliteError error() const;
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

class SqliteDatabase {
 public:
  // Read-write, created when missing (0600), with the given busy time-out. The file and its -wal, -shm
  // and -journal companions must not be links (SQLITE_CANTOPEN_SYMLINK, nothing opened); existing
  // ones are set to 0600.
  static std::expected<SqliteDatabase, SqliteError> open(const std::filesystem::path& path,
                                                         std::chrono::milliseconds busy_timeout);
  SqliteDatabase(SqliteDatabase&& other) noexcept;
  SqliteDatabase& operator=(SqliteDatabase&& other) noexcept;
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;
  ~SqliteDatabase();

  // Runs a batch of statements without parameters (schema, pragmas).
  std::expected<void, SqliteError> exec(std::string_view sql);
  std::expected<SqliteStatement, SqliteError> prepare(std::string_view sql);
  // A statement prepared once per connection and kept; the reference stays valid while the database
  // lives. Reset before it is handed out.
  std::expected<SqliteStatement*, SqliteError> cached(std::string_view sql);
  // The value of a one-column pragma or query, as text ("wal", "2").
  std::expected<std::string, SqliteError> query_text(std::string_view sql);

  sqlite3* handle() const { return db_; }

 private:
  explicit SqliteDatabase(sqlite3* db) : db_(db) {}
  SqliteError error() const;
  sqlite3* db_ = nullptr;
  std::map<std::string, std::unique_ptr<SqliteStatement>, std::less<>> cache_;
};

// BEGIN IMMEDIATE on construction through `begin`; rolls back on destruction unless committed.
class SqliteTransaction {
 public:
  static std::expected<SqliteTransaction, SqliteError> begin(SqliteDatabase& db);
  SqliteTransaction(SqliteTransaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  SqliteTransaction& operator=(SqliteTransaction&&) = delete;
  SqliteTransaction(const SqliteTransaction&) = delete;
  ~SqliteTransaction();
  std::expected<void, SqliteError> commit();

 private:
  explicit SqliteTransaction(SqliteDatabase* db) : db_(db) {}
  SqliteDatabase* db_;
};

// The one journal mode of the program's sealed databases (the operator journal, the device ledger):
// write-ahead log with full synchronisation, so a write that returned survives a power cut and a
// reader never blocks the writer. Checked after it is set: a file system that refuses WAL fails here,
// with the mode the database kept, rather than running on a weaker mode unnoticed.
std::expected<void, SqliteError> use_durable_wal(SqliteDatabase& db);

}  // namespace quorval::core
