// The connection file on Linux: found by the XDG data-home rule, trusted by owner and mode bits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <quorval/bridge_files.hpp>

#include "settings.hpp"

namespace quorval::chrome_host {

std::expected<std::filesystem::path, HostError> bridge_directory(const EnvLookup& env) {
  auto dir = bridge_files::bridge_directory(env);
  if (!dir) return std::unexpected(HostError::profile_unavailable);
  return *dir;
}

std::expected<std::string, HostError> read_connection_file(const std::filesystem::path& path) {
  const uid_t me = ::geteuid();
  const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    return std::unexpected(errno == ELOOP || errno == ENOTDIR ? HostError::connection_file_untrusted
                                                              : HostError::connection_file_unreadable);
  }
  struct stat st {};
  const bool folder_ok = ::fstat(dir, &st) == 0 && st.st_uid == me && (st.st_mode & 0077) == 0;
  // Non-blocking, so a FIFO put in its place cannot hold the host; the checks below refuse it.
  const int fd =
      folder_ok ? ::openat(dir, path.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
  const int open_errno = errno;
  ::close(dir);
  if (!folder_ok) return std::unexpected(HostError::connection_file_untrusted);
  if (fd < 0) {
    return std::unexpected(open_errno == ELOOP ? HostError::connection_file_untrusted
                                               : HostError::connection_file_unreadable);
  }
  struct stat file {};
  if (::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) || file.st_uid != me ||
      (file.st_mode & 07777) != 0600) {
    ::close(fd);
    return std::unexpected(HostError::connection_file_untrusted);
  }
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || bytes.size() + static_cast<std::size_t>(n) > kMaxConnectionFileBytes) {
      ::close(fd);
      return std::unexpected(HostError::connection_file_unreadable);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace quorval::chrome_host
