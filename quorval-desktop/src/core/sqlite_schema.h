#pragma once

// Schema versions of the program's SQLite files, kept in the file's own `PRAGMA user_version`.
//
// A file's schema is an ordered list of steps: step i takes a file from version i to i + 1. Each step
// runs in one transaction with its version bump, so a step that fails, or a process killed in the
// middle of one, leaves the file at its old version with its old schema and rows. The first step is
// the schema as it was before files carried a version, written with IF NOT EXISTS: a file from then
// (version 0, tables already there) becomes version 1 with its tables and rows unchanged.
//
// A file whose version is higher than the steps reach was written by a newer program: it is refused
// with the schema's sentence and left as it was found, byte for byte.

#include <expected>
#include <span>
#include <string_view>

#include "core/sqlite.h"

namespace quorval::core {

// The code of the refusal of a newer file; SQLite uses no such extended code itself.
inline constexpr int kNewerSchemaCode = 1 | (0x51 << 8);

struct SqliteSchema {
  // Statements without parameters, one batch a step; steps[i] takes version i to i + 1.
  std::span<const std::string_view> steps;
  // What the user is told when the file is newer than the steps reach.
  std::string_view newer_file_sentence;
};

// The file's version as SQLite stores it.
std::expected<long long, SqliteError> schema_version(SqliteDatabase& db);

// Refuses a file newer than `schema` knows, with nothing written. Run it before anything that may
// change the file (a journal mode, a step).
std::expected<void, SqliteError> refuse_newer_schema(SqliteDatabase& db, const SqliteSchema& schema);

// Brings the file to the last version of `schema`, one transaction a step; a file newer than the
// steps reach is refused as by `refuse_newer_schema`.
std::expected<void, SqliteError> apply_schema(SqliteDatabase& db, const SqliteSchema& schema);

}  // namespace quorval::core
