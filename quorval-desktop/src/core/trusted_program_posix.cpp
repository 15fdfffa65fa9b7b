#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "core/trusted_program.h"

namespace quorval::core {

namespace fs = std::filesystem;

namespace {

bool owner_trusted(const struct stat& st) {
  return st.st_uid == ::getuid() || st.st_uid == 0;
}

// The real folder `folder` and every folder above it: each owned by us or root, each writable by no
// one else unless it is root's with the sticky bit.
std::expected<void, UntrustedPath> check_folders(fs::path folder) {
  for (;;) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return std::unexpected(
          UntrustedPath{UntrustedPath::Kind::untrusted, folder.string() + " is not a folder"});
    if (!owner_trusted(st))
      return std::unexpected(UntrustedPath{UntrustedPath::Kind::untrusted,
                                           "the folder " + folder.string() + " belongs to another user"});
    const bool sticky_root = st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
    if ((st.st_mode & 022) != 0 && !sticky_root)
      return std::unexpected(
          UntrustedPath{UntrustedPath::Kind::untrusted, "others may change the folder " + folder.string()});
    if (!folder.has_relative_path()) return {};
    folder = folder.parent_path();
  }
}

}  // namespace

std::expected<fs::path, UntrustedPath> check_trusted_path(const fs::path& path, TrustedKind kind) {
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec)
    return std::unexpected(UntrustedPath{UntrustedPath::Kind::missing, path.string() + " does not exist"});
  struct stat st {};
  if (::lstat(real.c_str(), &st) != 0)
    return std::unexpected(UntrustedPath{UntrustedPath::Kind::missing, path.string() + " does not exist"});
  const bool right_kind = kind == TrustedKind::program ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode);
  const char* what = kind == TrustedKind::program ? " is not a regular file" : " is not a folder";
  if (!right_kind) return std::unexpected(UntrustedPath{UntrustedPath::Kind::missing, path.string() + what});
  if (!owner_trusted(st))
    return std::unexpected(
        UntrustedPath{UntrustedPath::Kind::untrusted, real.string() + " belongs to another user"});
  if ((st.st_mode & 022) != 0)
    return std::unexpected(
        UntrustedPath{UntrustedPath::Kind::untrusted, "others may change " + real.string()});
  if (auto folders = check_folders(real.parent_path()); !folders) return std::unexpected(folders.error());
  // Reached through a link: whoever may change the link's folder may point it elsewhere.
  if (real != path.lexically_normal()) {
    const fs::path link_folder = fs::canonical(fs::absolute(path, ec).parent_path(), ec);
    if (ec)
      return std::unexpected(UntrustedPath{UntrustedPath::Kind::missing, path.string() + " does not exist"});
    if (auto folders = check_folders(link_folder); !folders) return std::unexpected(folders.error());
  }
  return path;
}

}  // namespace quorval::core
