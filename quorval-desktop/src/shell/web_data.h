#pragma once

// Where the web view keeps what it writes: the pages' local storage (the transcript outbox's unsent
// lines, the scribe's and drafts' text), its HSTS list, media keys and its HTTP cache. All of it
// lives in the program's private folders, "<data folder>/web" and "<cache folder>/web", made 0700
// before the engine starts. Older builds left the engine in its default folders, named after the
// program beside ours and open to every local user; their data is moved once, so a signed-in user
// stays signed in and kept lines are still sent.
//
// Plain functions; called once at start-up, before the engine runs, by the instance that holds the
// single-instance claim (a second start hands over before it gets here).

#include <spdlog/logger.h>

#include <filesystem>
#include <functional>
#include <string_view>

#include "shell/app.h"

namespace quorval::shell {

// The name of the engine's default folders in older builds: the program's own name.
inline constexpr std::string_view kOlderWebFolderName = "quorval-desktop";

struct WebDataLayout {
  std::filesystem::path data;       // <data folder>/web
  std::filesystem::path cache;      // <cache folder>/web
  std::filesystem::path old_data;   // $XDG_DATA_HOME/quorval-desktop
  std::filesystem::path old_cache;  // $XDG_CACHE_HOME/quorval-desktop
};

// The layout under the application folders; a path is empty where its folder is unknown.
WebDataLayout web_data_layout(const AppPaths& paths);

// The folders the engine uses this run. Both empty: it keeps nothing on disk.
struct WebDataFolders {
  std::filesystem::path data;
  std::filesystem::path cache;
  bool on_disk() const { return !data.empty() && !cache.empty(); }
};

struct WebDataMoveOptions {
  // The one step that moves an older folder into place (rename(2) unless a test says otherwise).
  std::function<int(const char* from, const char* to)> rename;
};

// Makes the folders private, moving an older folder's data in first when there is one. Every
// outcome other than a plain start is one sentence in `log`:
// - moved: the old folder is gone and its data, tightened to 0700 folders and 0600 files, is in ours;
// - the old folder is a link, not a folder or another user's: left as it is, never followed;
// - ours exists already: the old folder stays where it is, closed to others;
// - the move fails: the old data stays in place, closed to others, and is used from there this run,
//   so nothing the page kept is lost; the next start tries again;
// - our folder cannot be made private (a link, say): the engine keeps nothing on disk this run.
WebDataFolders prepare_web_data(const WebDataLayout& layout, spdlog::logger& log,
                                const WebDataMoveOptions& options = {});

}  // namespace quorval::shell
