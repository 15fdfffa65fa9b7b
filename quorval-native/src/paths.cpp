#include "paths.h"
#include "fd.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace quorval::native {

namespace {

constexpr int kFileFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

// The components of an absolute path; empty and "." components say nothing and are dropped.
std::expected<std::vector<std::string>, OpenError> components_of(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos)
    return std::unexpected(OpenError::invalid_path);
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, end - at);
    if (part == "..") return std::unexpected(OpenError::invalid_path);
    if (!part.empty() && part != ".") out.emplace_back(part);
    at = end + 1;
  }
  if (out.empty()) return std::unexpected(OpenError::invalid_path);
  return out;
}

int open_with_kernel(const std::string& path) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(kFileFlags);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd < 0 && errno == EINTR) continue;
    return static_cast<int>(fd);
  }
}

int open_by_components(const std::vector<std::string>& parts) {
  Fd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return -1;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    Fd next(::openat(dir.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return -1;
    dir = std::move(next);
  }
  return ::openat(dir.get(), parts.back().c_str(), kFileFlags);
}

}  // namespace

std::expected<int, OpenError> open_regular_file(std::string_view path, PathWalk walk) {
  auto parts = components_of(path);
  if (!parts) return std::unexpected(parts.error());
  int raw = -1;
  bool walked = false;
  if (walk == PathWalk::kernel_or_components) {
    raw = open_with_kernel(std::string(path));
    // Kernels before 5.6, or a sandbox that filters the call: walk by hand.
    walked = raw >= 0 || (errno != ENOSYS && errno != EPERM && errno != E2BIG);
  }
  if (!walked) raw = open_by_components(*parts);
  Fd fd(raw);
  if (fd.get() < 0) return std::unexpected(OpenError::unavailable);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(OpenError::unavailable);
  return fd.release();
}

}  // namespace quorval::native
