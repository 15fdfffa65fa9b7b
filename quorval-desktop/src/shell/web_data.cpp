#include "shell/web_data.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "core/private_file.h"

namespace quorval::shell {
namespace {

enum class Entry { missing, folder_of_ours, link, other };

Entry look_at(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return errno == ENOENT ? Entry::missing : Entry::other;
  if (S_ISLNK(st.st_mode)) return Entry::link;
  if (S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) return Entry::folder_of_ours;
  return Entry::other;
}

bool is_empty_folder(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_empty(p, ec) && !ec;
}

// Our folder under `parent`, checked as ours before anything is made inside it.
std::expected<void, std::string> ensure_ours(const std::filesystem::path& folder) {
  if (auto parent = core::ensure_private_folder(folder.parent_path()); !parent) return parent;
  return core::ensure_private_folder(folder);
}

// One pair of folders: the folder the engine uses for it this run, or none when no private one can be.
std::optional<std::filesystem::path> prepare_one(const std::filesystem::path& ours,
                                                 const std::filesystem::path& older, std::string_view what,
                                                 spdlog::logger& log, const WebDataMoveOptions& options) {
  auto use_ours = [&]() -> std::optional<std::filesystem::path> {
    if (auto made = ensure_ours(ours); !made) {
      log.error(
          "The web view's {} folder cannot be used ({}); this run keeps nothing of the web view on disk.",
          what, made.error());
      return std::nullopt;
    }
    return ours;
  };
  switch (older.empty() ? Entry::missing : look_at(older)) {
    case Entry::missing:
      return use_ours();
    case Entry::link:
      log.warn("The web view's older {} folder {} is a link; it was not followed and is left as it is.", what,
               older.string());
      return use_ours();
    case Entry::other:
      log.warn("The web view's older {} folder {} is not a folder of this user's; it is left as it is.", what,
               older.string());
      return use_ours();
    case Entry::folder_of_ours:
      break;
  }
  // A folder of ours that an earlier start made but never filled is no reason to keep the old data out.
  Entry present = look_at(ours);
  if (present == Entry::folder_of_ours && is_empty_folder(ours) && ::rmdir(ours.c_str()) == 0)
    present = Entry::missing;
  if (present == Entry::folder_of_ours) {
    // Both are there (an older build ran again after the move): ours is the one in use. The old one
    // is not deleted, only closed to others.
    (void)core::ensure_private_folder(older);
    log.warn("The web view's older {} folder {} was left in place because {} exists already.", what,
             older.string(), ours.string());
    return use_ours();
  }
  std::string failure;
  if (present != Entry::missing) {
    failure = ours.string() + (present == Entry::link ? " is a link" : " is not a folder of this user's");
  } else if (auto parent = core::ensure_private_folder(ours.parent_path()); !parent) {
    failure = parent.error();
  } else {
    std::function<int(const char*, const char*)> rename = options.rename;
    if (!rename) rename = [](const char* from, const char* to) { return ::rename(from, to); };
    // One rename: the data is either all in the old folder or all in ours, whenever the process ends.
    if (rename(older.c_str(), ours.c_str()) != 0) failure = std::strerror(errno);
  }
  if (!failure.empty()) {
    // Nothing the page kept may be lost: the old data is closed to others and used where it is.
    if (core::tighten_private_tree(older)) {
      log.warn(
          "The web view's {} could not be moved from {} to {} ({}); it stays there, closed to others, "
          "and is used from there this run.",
          what, older.string(), ours.string(), failure);
      return older;
    }
    log.warn("The web view's {} could not be moved from {} to {} ({}) and is left there.", what,
             older.string(), ours.string(), failure);
    return use_ours();
  }
  // The older build's umask left these open to everyone.
  if (auto tightened = core::tighten_private_tree(ours); !tightened) {
    log.warn("The web view's {} was moved to {}, but not all of it could be closed to others: {}.", what,
             ours.string(), tightened.error());
  } else {
    log.info("The web view's {} was moved from {} to {}.", what, older.string(), ours.string());
  }
  return ours;
}

}  // namespace

WebDataLayout web_data_layout(const AppPaths& paths) {
  WebDataLayout layout;
  if (!paths.data_dir.empty()) {
    layout.data = paths.data_dir / "web";
    layout.old_data = paths.data_dir.parent_path() / std::string(kOlderWebFolderName);
  }
  if (!paths.cache_dir.empty()) {
    layout.cache = paths.cache_dir / "web";
    layout.old_cache = paths.cache_dir.parent_path() / std::string(kOlderWebFolderName);
  }
  return layout;
}

WebDataFolders prepare_web_data(const WebDataLayout& layout, spdlog::logger& log,
                                const WebDataMoveOptions& options) {
  if (layout.data.empty() || layout.cache.empty()) {
    log.warn("The application's folders are not known; this run keeps nothing of the web view on disk.");
    return {};
  }
  auto data = prepare_one(layout.data, layout.old_data, "data", log, options);
  auto cache = prepare_one(layout.cache, layout.old_cache, "cache", log, options);
  // Where the system's font cache is out of date, the engine's processes write a user font cache
  // under the user's cache folder, and the font library makes that folder with mode 0755 whatever
  // our umask. Made first, as the user's alone, it is found and used as it is.
  if (::mkdir((layout.cache.parent_path().parent_path() / "fontconfig").c_str(), 0700) != 0 && errno != EEXIST)
    log.info("The font cache's folder could not be made ahead of the web view: {}.", std::strerror(errno));
  // The engine takes both or neither: a default folder in place of a missing one would be outside ours.
  if (!data || !cache) return {};
  return {*data, *cache};
}

}  // namespace quorval::shell
