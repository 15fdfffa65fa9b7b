#pragma once

// The rule every database of ours is opened under, a backend per platform (sqlite_files_posix.cpp,
// sqlite_files_win32.cpp): the file and the ones SQLite keeps beside it ("-wal", "-shm", "-journal")
// are this user's alone whatever the defaults, and none of them may be a link, which would put the
// data wherever the link points. The main file is made when missing.

#include <expected>
#include <filesystem>

#include "core/sqlite.h"

namespace quorval::core {

std::expected<void, SqliteError> prepare_private_files(const std::filesystem::path& path);

}  // namespace quorval::core
