#include "shell/private_runtime.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/private_file.h"

namespace quorval::shell {
namespace {

// A real folder (not a link), owned by this user, that nobody else may enter.
std::expected<void, std::string> check_private(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return std::unexpected("stat " + dir.string() + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0)
    return std::unexpected(dir.string() + " is not a private folder of this user");
  return {};
}

}  // namespace

std::expected<std::filesystem::path, std::string> private_runtime_folder(
    const std::filesystem::path& runtime_dir, const std::filesystem::path& temp_root) {
  // The session's runtime folder is the user's own as the session made it; one that others can
  // enter or write (a link, a shared folder) is not used, so nothing of ours lands where they listen.
  if (!runtime_dir.empty()) {
    if (auto ok = check_private(runtime_dir); !ok) return std::unexpected(ok.error());
    return runtime_dir;
  }
  // Another user may have made this name first, as a folder or a link: it is used only when it is
  // ours and private, and never changed when it is not.
  std::filesystem::path dir = temp_root / ("quorval-" + std::to_string(::getuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected("mkdir " + dir.string() + ": " + std::strerror(errno));
  if (auto ok = check_private(dir); !ok) return std::unexpected(ok.error());
  return dir;
}

std::expected<TrayIconFolder, std::string> tray_icon_folder(const std::filesystem::path& runtime_dir,
                                                            const std::string& identifier,
                                                            const std::filesystem::path& temp_root) {
  std::string why;
  if (auto base = private_runtime_folder(runtime_dir, temp_root)) {
    auto dir = *base / (identifier + "-icons");
    auto made = core::ensure_private_folder(dir);
    if (made) return TrayIconFolder{dir, false};
    why = made.error();
  } else {
    why = base.error();
  }
  // The usual folder is taken or unusable (another user may have made it first): the icon needs no
  // folder that lasts, so a fresh one of this run's own does.
  std::string pattern = (temp_root / (identifier + "-icons-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return std::unexpected(why + "; mkdtemp " + pattern + ": " + std::strerror(errno));
  return TrayIconFolder{pattern, true};
}

}  // namespace quorval::shell
