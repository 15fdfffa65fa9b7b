#include "shell/private_runtime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/private_file.h"

namespace quorval::shell {

std::expected<std::filesystem::path, std::string> private_runtime_folder(
    const std::filesystem::path& runtime_dir, const std::filesystem::path& temp_root) {
  if (!runtime_dir.empty()) return runtime_dir;
  // Another user may have made this name first, as a folder or a link: it is used only when it is
  // ours and private, and never changed when it is not.
  std::filesystem::path dir = temp_root / ("quorval-" + std::to_string(::getuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected("mkdir " + dir.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return std::unexpected("stat " + dir.string() + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0) {
    return std::unexpected(dir.string() + " is not a private folder of this user");
  }
  return dir;
}

std::expected<std::filesystem::path, std::string> tray_icon_folder(const std::filesystem::path& runtime_dir,
                                                                   const std::string& identifier,
                                                                   const std::filesystem::path& temp_root) {
  auto base = private_runtime_folder(runtime_dir, temp_root);
  if (!base) return base;
  auto dir = *base / (identifier + "-icons");
  if (auto made = core::ensure_private_folder(dir); !made) return std::unexpected(made.error());
  return dir;
}

}  // namespace quorval::shell
