#include "core/private_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>
#include <utility>

#include "core/logging.h"
#include "core/random.h"

namespace quorval::core {
namespace {

constexpr char kLogTarget[] = "quorval_desktop_lib::core::private_file";

std::string errno_text() {
  return std::strerror(errno);
}

// Closes the descriptor on every path.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool is_link(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string utc_stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Tightens what lies in the open folder `dir` (shown as `shown`), depth first; the first problem is
// kept in `problem` and the rest of the tree is still tightened.
void tighten_below(int dir, const std::string& shown, int depth, std::string& problem) {
  // Far deeper than any engine's or state folder; a deeper tree is not ours to walk.
  constexpr int kMaxDepth = 64;
  if (depth > kMaxDepth) {
    if (problem.empty()) problem = shown + " is nested too deeply";
    return;
  }
  int listing = ::dup(dir);
  if (listing < 0) {
    if (problem.empty()) problem = "cannot list " + shown + ": " + errno_text();
    return;
  }
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    ::close(listing);
    if (problem.empty()) problem = "cannot list " + shown + ": " + errno_text();
    return;
  }
  const uid_t me = ::getuid();
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = shown + "/" + std::string(name);
    struct stat st {};
    if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != me) continue;
    if (S_ISDIR(st.st_mode)) {
      Fd sub(::openat(dir, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.fd < 0) {
        if (problem.empty()) problem = "cannot open " + child + ": " + errno_text();
        continue;
      }
      if ((st.st_mode & 07777) != 0700 && ::fchmod(sub.fd, 0700) != 0 && problem.empty())
        problem = "cannot make " + child + " private: " + errno_text();
      tighten_below(sub.fd, child, depth + 1, problem);
    } else if (S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600) {
      Fd file(::openat(dir, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if ((file.fd < 0 || ::fchmod(file.fd, 0600) != 0) && problem.empty())
        problem = "cannot make " + child + " private: " + errno_text();
    }
  }
  ::closedir(d);
}

}  // namespace

std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& folder) {
  if (folder.empty()) return std::unexpected(std::string("the folder is not known"));
  std::error_code ec;
  if (auto parent = folder.parent_path(); !parent.empty() && !std::filesystem::exists(parent, ec)) {
    // Missing parents are made private as well; existing ones are the user's business.
    if (auto made = ensure_private_folder(parent); !made) return made;
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected("cannot make " + folder.string() + ": " + errno_text());
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0)
    return std::unexpected("cannot look at " + folder.string() + ": " + errno_text());
  if (S_ISLNK(st.st_mode)) return std::unexpected(folder.string() + " is a link; it was not followed");
  if (!S_ISDIR(st.st_mode)) return std::unexpected(folder.string() + " is not a folder");
  if (st.st_uid != ::getuid()) return std::unexpected(folder.string() + " belongs to another user");
  if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
    return std::unexpected("cannot make " + folder.string() + " private: " + errno_text());
  return {};
}

std::expected<void, std::string> tighten_private_file(const std::filesystem::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.fd < 0) {
    if (errno == ENOENT) return {};
    if (errno == ELOOP) return std::unexpected(file.string() + " is a link; it was not followed");
    return std::unexpected("cannot open " + file.string() + ": " + errno_text());
  }
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0)
    return std::unexpected("cannot look at " + file.string() + ": " + errno_text());
  if (!S_ISREG(st.st_mode)) return std::unexpected(file.string() + " is not a regular file");
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.fd, 0600) != 0)
    return std::unexpected("cannot make " + file.string() + " private: " + errno_text());
  return {};
}

void tighten_private_files_in(const std::filesystem::path& folder) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    if (auto r = tighten_private_file(it->path()); !r) logger(kLogTarget)->warn("{}", r.error());
  }
}

std::expected<void, std::string> tighten_private_tree(const std::filesystem::path& folder) {
  Fd top(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (top.fd < 0) {
    if (errno == ENOENT) return {};
    if (is_link(folder)) return std::unexpected(folder.string() + " is a link; it was not followed");
    if (errno == ENOTDIR) return std::unexpected(folder.string() + " is not a folder");
    return std::unexpected("cannot open " + folder.string() + ": " + errno_text());
  }
  struct stat st {};
  if (::fstat(top.fd, &st) != 0)
    return std::unexpected("cannot look at " + folder.string() + ": " + errno_text());
  if (st.st_uid != ::getuid()) return std::unexpected(folder.string() + " belongs to another user");
  // The top first: from then on no one else can reach anything below it while the rest is done.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(top.fd, 0700) != 0)
    return std::unexpected("cannot make " + folder.string() + " private: " + errno_text());
  std::string problem;
  tighten_below(top.fd, folder.string(), 1, problem);
  if (!problem.empty()) return std::unexpected(problem);
  return {};
}

std::expected<std::optional<std::string>, StateFileProblem> read_state_file(const std::filesystem::path& file,
                                                                            std::size_t cap, bool ours,
                                                                            bool trusted_owner) {
  using Kind = StateFileProblem::Kind;
  Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) return std::unexpected(StateFileProblem{Kind::link, file.string() + " is a link"});
    return std::unexpected(StateFileProblem{Kind::unreadable, file.string() + ": " + errno_text()});
  }
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(StateFileProblem{Kind::unreadable, file.string() + " is not a regular file"});
  if (trusted_owner && ((st.st_uid != ::getuid() && st.st_uid != 0) || (st.st_mode & 022) != 0))
    return std::unexpected(StateFileProblem{
        Kind::untrusted, file.string() + " is not owned by this user or root, or others may change it"});
  if (static_cast<std::uint64_t>(st.st_size) > cap)
    return std::unexpected(StateFileProblem{
        Kind::too_large, file.string() + " is larger than " + std::to_string(cap) + " bytes"});
  if (ours && (st.st_mode & 07777) != 0600) (void)::fchmod(fd.fd, 0600);
  // Read at most one byte past the cap: the file may grow while it is read.
  std::string text;
  text.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == text.size()) {
      if (text.size() > cap) break;
      text.resize(std::min(cap + 1, text.size() * 2 + 4096));
    }
    ssize_t n = ::read(fd.fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return std::unexpected(StateFileProblem{Kind::unreadable, file.string() + ": " + errno_text()});
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  if (got > cap)
    return std::unexpected(StateFileProblem{
        Kind::too_large, file.string() + " is larger than " + std::to_string(cap) + " bytes"});
  if (got == 0) return std::unexpected(StateFileProblem{Kind::empty, file.string() + " is empty"});
  return std::optional<std::string>(std::move(text));
}

std::expected<std::filesystem::path, std::string> keep_state_file_aside(const std::filesystem::path& file) {
  const std::string base = file.string() + ".corrupt-" + utc_stamp();
  for (int i = 0; i < 100; ++i) {
    std::filesystem::path aside = i == 0 ? base : base + "-" + std::to_string(i);
    struct stat st {};
    if (::lstat(aside.c_str(), &st) == 0) continue;
    if (::rename(file.c_str(), aside.c_str()) != 0)
      return std::unexpected("cannot keep " + file.string() + " aside: " + errno_text());
    return aside;
  }
  return std::unexpected("cannot keep " + file.string() + " aside: too many earlier copies");
}

std::optional<std::string> load_state_text(const std::filesystem::path& file, std::string_view what,
                                           const std::string& log_target, std::size_t cap) {
  auto read = read_state_file(file, cap);
  if (read) return std::move(*read);
  auto log = logger(log_target);
  switch (read.error().kind) {
    case StateFileProblem::Kind::link:
      log->warn("The {} file {} is a link and was not followed; starting with defaults.", what,
                file.string());
      return std::nullopt;
    case StateFileProblem::Kind::unreadable:
    case StateFileProblem::Kind::untrusted:
      log->warn("The {} file could not be read ({}); starting with defaults.", what, read.error().message);
      return std::nullopt;
    case StateFileProblem::Kind::too_large:
    case StateFileProblem::Kind::empty:
      break;
  }
  auto aside = keep_state_file_aside(file);
  log->warn("The {} file was unusable ({}) and was kept as {}; starting with defaults.", what,
            read.error().message, aside ? aside->string() : aside.error());
  return std::nullopt;
}

void set_aside_unparsable_state(const std::filesystem::path& file, std::string_view what,
                                const std::string& log_target) {
  auto aside = keep_state_file_aside(file);
  logger(log_target)
      ->warn("The {} file {} could not be parsed and was kept as {}; starting with defaults.", what,
             file.string(), aside ? aside->string() : aside.error());
}

namespace {

using Stage = ReplaceFailure::Stage;

// The session's umask; -1 until the program has said it.
std::atomic<int> g_session_umask{-1};

// Where a link the user chose may be followed: the regular file of this user's it ends at, through
// links of this user's alone. Nothing when `chosen` is no link, or when it may not be followed.
std::optional<std::filesystem::path> followable_target(const std::filesystem::path& chosen) {
  const uid_t me = ::geteuid();
  std::filesystem::path at = chosen;
  for (int hop = 0; hop < 16; ++hop) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISLNK(st.st_mode)) {
      if (hop == 0 || !S_ISREG(st.st_mode) || st.st_uid != me) return std::nullopt;
      return at;
    }
    if (st.st_uid != me) return std::nullopt;
    std::error_code ec;
    auto next = std::filesystem::read_symlink(at, ec);
    if (ec || next.empty()) return std::nullopt;
    at = next.is_absolute() ? next.lexically_normal() : (at.parent_path() / next).lexically_normal();
  }
  return std::nullopt;
}

// "<stem> (n)<ext>" for n from 2.
std::string numbered_name(const std::string& name, int n) {
  const auto dot = name.rfind('.');
  const bool has_ext = dot != std::string::npos && dot != 0;
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot) : std::string();
  return stem + " (" + std::to_string(n) + ")" + ext;
}

std::unexpected<ReplaceFailure> replace_failure(Stage stage, int error, const std::string& what) {
  return std::unexpected(ReplaceFailure{stage, error, what + ": " + std::strerror(error)});
}

// The folder a replacing write works in, opened as its rule asks.
std::expected<int, ReplaceFailure> open_folder(const std::filesystem::path& folder, FolderRule rule) {
  if (rule == FolderRule::private_folder) {
    if (auto made = ensure_private_folder(folder); !made)
      return std::unexpected(ReplaceFailure{Stage::folder, EACCES, made.error()});
  }
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (rule == FolderRule::chosen_folder ? 0 : O_NOFOLLOW);
  Fd dir(::open(folder.c_str(), flags));
  if (dir.fd < 0) return replace_failure(Stage::folder, errno, "cannot open " + folder.string());
  if (rule != FolderRule::chosen_folder) {
    // Checked again on what was opened: the folder may have been swapped since it was made.
    struct stat st {};
    if (::fstat(dir.fd, &st) != 0)
      return replace_failure(Stage::folder, errno, "cannot look at " + folder.string());
    if (st.st_uid != ::geteuid())
      return std::unexpected(
          ReplaceFailure{Stage::folder, EPERM, folder.string() + " belongs to another user"});
    if (rule == FolderRule::private_folder && (st.st_mode & 07777) != 0700 && ::fchmod(dir.fd, 0700) != 0)
      return replace_failure(Stage::folder, errno, "cannot make " + folder.string() + " private");
  }
  return std::exchange(dir.fd, -1);
}

}  // namespace

void set_session_umask(unsigned mask) {
  g_session_umask.store(static_cast<int>(mask & 0777));
}

std::expected<void, ReplaceFailure> replace_file(const std::filesystem::path& chosen, std::string_view bytes,
                                                 const ReplaceRule& rule, std::filesystem::path* beside) {
  std::filesystem::path file = chosen;
  // The only link ever followed: one the rule lets follow, resolved here; from here on every step
  // looks at entries themselves, so a link put in its place meanwhile is replaced, not written through.
  bool link_in_place = false;
  if (rule.links == LinkRule::replace_target && is_link(file)) {
    if (auto target = followable_target(chosen)) {
      file = *target;
    } else {
      link_in_place = true;
    }
  }
  const auto parent = file.parent_path();
  if (parent.empty() || !file.has_filename())
    return std::unexpected(ReplaceFailure{Stage::folder, EINVAL, "invalid file path " + file.string()});
  auto opened = open_folder(parent, rule.folder);
  if (!opened) return std::unexpected(std::move(opened.error()));
  Fd dir(*opened);
  const std::string name = file.filename().string();

  // What is there now: a link as the rule says, never a folder; the mode of a file of this user's is
  // kept when the rule names none.
  std::optional<unsigned> mode = rule.mode;
  struct stat old {};
  bool kept_mode = false;
  if (::fstatat(dir.fd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(old.st_mode) && rule.links == LinkRule::refuse)
      return std::unexpected(
          ReplaceFailure{Stage::replace, ELOOP, file.string() + " is a link; it was not replaced"});
    if (S_ISDIR(old.st_mode))
      return replace_failure(Stage::replace, EISDIR, "cannot replace " + file.string());
    if (!mode && S_ISREG(old.st_mode) && old.st_uid == ::geteuid()) {
      mode = static_cast<unsigned>(old.st_mode & 07777);
      kept_mode = true;
    }
  }
  // A new file of the user's: their session's umask, not the program's own narrow one.
  if (!mode && !kept_mode && g_session_umask.load() >= 0)
    mode = 0666u & ~static_cast<unsigned>(g_session_umask.load());

  // Created with the mode asked for (the umask may take bits away; fchmod below sets it exactly), or
  // 0666 less the umask, as the user's own new files get.
  const mode_t create_mode = static_cast<mode_t>(mode.value_or(0666));
  constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  std::string temp;
  int raw = -1;
  if (rule.folder == FolderRule::private_folder) {
    temp = name + ".tmp";
    raw = ::openat(dir.fd, temp.c_str(), kCreate, create_mode);
    if (raw < 0 && errno == EEXIST) {
      // Left over from a write that was cut short: the entry itself goes, never its target.
      ::unlinkat(dir.fd, temp.c_str(), 0);
      raw = ::openat(dir.fd, temp.c_str(), kCreate, create_mode);
    }
  } else {
    // Elsewhere a fresh name that no file of anyone else's can have.
    for (int attempt = 0; attempt < 8 && raw < 0; ++attempt) {
      temp = "." + name + "." + random_alphanumeric(12) + ".tmp";
      raw = ::openat(dir.fd, temp.c_str(), kCreate, create_mode);
      if (raw < 0 && errno != EEXIST) break;
    }
  }
  const std::string shown_temp = (parent / temp).string();
  if (raw < 0) return replace_failure(Stage::create, errno, "cannot write " + shown_temp);
  {
    Fd fd(raw);
    auto give_up = [&](int error) {
      ::unlinkat(dir.fd, temp.c_str(), 0);
      return replace_failure(Stage::write, error, "cannot write " + shown_temp);
    };
    if (mode && ::fchmod(fd.fd, static_cast<mode_t>(*mode)) != 0) return give_up(errno);
    std::string_view rest = bytes;
    while (!rest.empty()) {
      auto n = ::write(fd.fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return give_up(n < 0 ? errno : EIO);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // A full medium may only show when the data is flushed.
    if (::fsync(fd.fd) != 0) return give_up(errno);
    const int closing = ::close(fd.fd);
    fd.fd = -1;
    if (closing != 0) return give_up(errno);
  }
  // A link at the target is replaced itself, never followed: rename does not look through it.
  if (::renameat(dir.fd, temp.c_str(), dir.fd, name.c_str()) != 0) {
    int error = errno;
    // Another user's link in a sticky folder cannot be replaced by this user: the file goes beside it,
    // under a name no one has (a name taken meanwhile is never replaced).
    bool placed = false;
    if (link_in_place && (error == EPERM || error == EACCES)) {
      for (int n = 2; n <= 9 && !placed; ++n) {
        const auto candidate = numbered_name(name, n);
        if (::renameat2(dir.fd, temp.c_str(), dir.fd, candidate.c_str(), RENAME_NOREPLACE) == 0) {
          placed = true;
          if (beside) *beside = parent / candidate;
        } else if (errno != EEXIST) {
          error = errno;
          break;
        }
      }
    }
    if (!placed) {
      ::unlinkat(dir.fd, temp.c_str(), 0);
      return replace_failure(Stage::replace, error, "cannot replace " + file.string());
    }
  }
  // The rename is only durable once the folder's entry is on disk too.
  ::fsync(dir.fd);
  return {};
}

std::expected<void, std::string> write_state_file(const std::filesystem::path& file, std::string_view text) {
  if (file.parent_path().empty() || !file.has_filename())
    return std::unexpected("invalid state file path " + file.string());
  auto written = replace_file(file, text, ReplaceRule{});
  if (!written) return std::unexpected(std::move(written.error().message));
  return {};
}

}  // namespace quorval::core
