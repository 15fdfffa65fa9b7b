#include "audio/process_tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <string_view>

namespace quorval::audio {

namespace {

// A /proc entry or a machine-id file is small; anything longer than this is not what we expect.
constexpr std::size_t kReadCap = 4096;
// Parent links are at most as long as the pid range; a longer walk means the tree changed under us.
constexpr int kMaxDepth = 4096;

bool valid_pid(std::uint32_t pid) {
  return pid > 0 && pid <= static_cast<std::uint32_t>(INT_MAX);
}

std::optional<std::string> read_small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string text(kReadCap, '\0');
  std::size_t used = 0;
  while (used < text.size()) {
    const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(used);
  return text;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\0'))
    text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

bool process_exists(std::uint32_t pid) {
  return valid_pid(pid) && ::access(("/proc/" + std::to_string(pid) + "/stat").c_str(), R_OK) == 0;
}

std::optional<std::uint32_t> parent_of(std::uint32_t pid) {
  if (!valid_pid(pid)) return std::nullopt;
  auto stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // "pid (comm) state ppid ...": the command name may hold spaces and parentheses, so the fields
  // are counted from the last ')'.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  // " S 1234 ..."
  if (rest.size() < 3 || rest[0] != ' ' || rest[2] != ' ') return std::nullopt;
  rest.remove_prefix(3);
  return parse_u32(rest.substr(0, rest.find(' ')));
}

bool in_process_tree(std::uint32_t pid, std::uint32_t root) {
  if (!valid_pid(pid) || !valid_pid(root)) return false;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    if (pid == root) return true;
    auto parent = parent_of(pid);
    // Init (1) and kernel threads (parent 0) end every chain.
    if (!parent || *parent == 0 || pid == 1) return false;
    pid = *parent;
  }
  return false;
}

std::vector<std::string> local_machine_ids() {
  std::vector<std::string> ids;
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    auto text = read_small_file(path);
    if (text && !trimmed(*text).empty()) ids.push_back(trimmed(*text));
  }
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') ids.emplace_back(host);
  return ids;
}

}  // namespace quorval::audio
