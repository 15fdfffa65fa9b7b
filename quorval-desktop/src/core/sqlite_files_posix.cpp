// The database files' private rules on POSIX: modes and O_NOFOLLOW.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <sqlite3.h>

#include "core/private_file.h"
#include "core/sqlite_files.h"

namespace quorval::core {

// Our databases are private: the file and the ones SQLite keeps beside it (which take the main file's
// mode when SQLite creates them) are 0600 whatever the umask, and none of them may be a link, which
// would put the data, or the -wal and -shm files, wherever the link points.
std::expected<void, SqliteError> prepare_private_files(const std::filesystem::path& path) {
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    auto side = path;
    side += suffix;
    if (auto tightened = tighten_private_file(side); !tightened)
      return std::unexpected(SqliteError{SQLITE_CANTOPEN_SYMLINK, tightened.error()});
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ELOOP)
      return std::unexpected(
          SqliteError{SQLITE_CANTOPEN_SYMLINK, path.string() + " is a link; it was not followed"});
    return std::unexpected(
        SqliteError{SQLITE_CANTOPEN, "cannot open " + path.string() + ": " + std::strerror(errno)});
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            ((st.st_mode & 07777) == 0600 || ::fchmod(fd, 0600) == 0);
  ::close(fd);
  if (!ok) return std::unexpected(SqliteError{SQLITE_CANTOPEN, "cannot make " + path.string() + " private"});
  return {};
}

}  // namespace quorval::core
