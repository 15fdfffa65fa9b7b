#include "core/sqlite_schema.h"

#include <charconv>
#include <string>

#include <sqlite3.h>

namespace quorval::core {
namespace {

long long known_version(const SqliteSchema& schema) {
  return static_cast<long long>(schema.steps.size());
}

// A newer file is left as it was: the connection must not fold a write-ahead log the newer program
// left behind into the file when it closes.
std::unexpected<SqliteError> newer_file(SqliteDatabase& db, const SqliteSchema& schema) {
  sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return std::unexpected(SqliteError{kNewerSchemaCode, std::string(schema.newer_file_sentence)});
}

}  // namespace

std::expected<long long, SqliteError> schema_version(SqliteDatabase& db) {
  auto text = db.query_text("PRAGMA user_version");
  if (!text) return std::unexpected(text.error());
  long long version = 0;
  const auto* end = text->data() + text->size();
  if (auto [p, ec] = std::from_chars(text->data(), end, version); ec != std::errc{} || p != end)
    return std::unexpected(SqliteError{SQLITE_ERROR, "unreadable schema version: " + *text});
  return version;
}

std::expected<void, SqliteError> refuse_newer_schema(SqliteDatabase& db, const SqliteSchema& schema) {
  auto version = schema_version(db);
  if (!version) return std::unexpected(version.error());
  // A negative version is no version this program wrote either.
  if (*version > known_version(schema) || *version < 0) return newer_file(db, schema);
  return {};
}

std::expected<void, SqliteError> apply_schema(SqliteDatabase& db, const SqliteSchema& schema) {
  for (;;) {
    auto version = schema_version(db);
    if (!version) return std::unexpected(version.error());
    if (*version == known_version(schema)) return {};
    if (*version > known_version(schema) || *version < 0) return newer_file(db, schema);
    auto tx = SqliteTransaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    // Read again under the write lock: another connection may have taken the file on meanwhile.
    auto locked = schema_version(db);
    if (!locked) return std::unexpected(locked.error());
    if (*locked != *version) continue;  // the transaction rolls back (it wrote nothing) and we look again
    const auto index = static_cast<std::size_t>(*version);
    if (auto ran = db.exec(schema.steps[index]); !ran) return std::unexpected(ran.error());
    if (auto bumped = db.exec("PRAGMA user_version = " + std::to_string(*version + 1)); !bumped)
      return std::unexpected(bumped.error());
    if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  }
}

}  // namespace quorval::core
