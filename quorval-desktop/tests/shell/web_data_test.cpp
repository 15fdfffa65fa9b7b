// The web view's folders: made private before the engine starts, and an older build's data (its
// local storage, where the page keeps unsent transcript lines) moved in once and never lost.

#include "shell/web_data.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/logging.h"
#include "core/logging_capture.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

namespace quorval::shell {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr char kTarget[] = "quorval_test::web_data";

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

using quorval::testing::read_file;

// A file as an older build left it under umask 022: 0644 in 0755 folders up to `top`.
void write_open(const fs::path& top, const fs::path& rel, std::string_view text) {
  auto file = top / rel;
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
  ::chmod(file.c_str(), 0644);
  for (auto p = file.parent_path();; p = p.parent_path()) {
    ::chmod(p.c_str(), 0755);
    if (p == top) break;
  }
}

// Every entry below `root` (itself included) that group or others may reach.
std::vector<std::string> open_to_others(const fs::path& root) {
  std::vector<std::string> out;
  if ((mode_of(root) & 077) != 0) out.push_back(root.filename().string());
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink()) continue;
    if ((mode_of(it->path()) & 077) != 0) out.push_back(fs::relative(it->path(), root).string());
  }
  return out;
}

// The application's folders under a test root, as the environment would give them.
struct Home {
  TempDir dir;
  AppPaths paths{dir.path() / "data" / "ai.quorval.desktop", dir.path() / "config" / "ai.quorval.desktop",
                 dir.path() / "run", dir.path() / "cache" / "ai.quorval.desktop"};
  fs::path old_data() const { return dir.path() / "data" / "quorval-desktop"; }
  fs::path old_cache() const { return dir.path() / "cache" / "quorval-desktop"; }
  fs::path data() const { return paths.data_dir / "web"; }
  fs::path cache() const { return paths.cache_dir / "web"; }
  Home() {
    fs::create_directories(dir.path() / "data");
    fs::create_directories(dir.path() / "cache");
  }
};

const fs::path kLocalStorage = "localstorage/quorval_localhost_0.localstorage";
const fs::path kHttpCache = "WebKitCache/Version 17/Records/a/Resource/b";

TEST(WebData, TheFoldersArePrivateAndUnderTheApplicationsOwnFolders) {
  Home home;
  const mode_t old_umask = ::umask(022);
  core::LogCapture log(kTarget);
  auto folders = prepare_web_data(web_data_layout(home.paths), *core::logger(kTarget));
  ::umask(old_umask);
  EXPECT_EQ(folders.data, home.data());
  EXPECT_EQ(folders.cache, home.cache());
  for (const auto& p : {home.data(), home.cache(), home.paths.data_dir, home.paths.cache_dir})
    EXPECT_EQ(mode_of(p), 0700u) << p;
  EXPECT_TRUE(log.lines().empty());
  // Later starts find them as they are.
  EXPECT_EQ(prepare_web_data(web_data_layout(home.paths), *core::logger(kTarget)).data, home.data());
  EXPECT_TRUE(log.lines().empty());
}

TEST(WebData, AnOlderBuildsDataIsMovedInOnceAndClosedToOthers) {
  Home home;
  write_open(home.old_data(), kLocalStorage, "the outbox's kept line");
  write_open(home.old_data(), "hsts-storage.sqlite", "hsts");
  write_open(home.old_cache(), kHttpCache, "a cached page asset");
  // A link the older engine never made is moved as a link, its target never touched.
  auto elsewhere = home.dir.path() / "elsewhere";
  std::ofstream(elsewhere) << "not ours to change";
  ::chmod(elsewhere.c_str(), 0644);
  fs::create_symlink(elsewhere, home.old_data() / "planted");
  core::LogCapture log(kTarget);
  auto folders = prepare_web_data(web_data_layout(home.paths), *core::logger(kTarget));
  EXPECT_EQ(folders.data, home.data());
  EXPECT_EQ(folders.cache, home.cache());
  EXPECT_FALSE(fs::exists(fs::symlink_status(home.old_data())));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home.old_cache())));
  EXPECT_EQ(read_file(home.data() / kLocalStorage), "the outbox's kept line");
  EXPECT_EQ(read_file(home.data() / "hsts-storage.sqlite"), "hsts");
  EXPECT_EQ(read_file(home.cache() / kHttpCache), "a cached page asset");
  EXPECT_EQ(open_to_others(home.data()), std::vector<std::string>{});
  EXPECT_EQ(open_to_others(home.cache()), std::vector<std::string>{});
  EXPECT_EQ(mode_of(home.data() / kLocalStorage), 0600u);
  EXPECT_TRUE(fs::is_symlink(home.data() / "planted"));
  EXPECT_EQ(mode_of(elsewhere), 0644u);
  EXPECT_EQ(read_file(elsewhere), "not ours to change");
  EXPECT_TRUE(log.contains("The web view's data was moved from " + home.old_data().string()));
  EXPECT_TRUE(log.contains("The web view's cache was moved from " + home.old_cache().string()));
  EXPECT_EQ(log.lines().size(), 2u);

  // Once only: the next start has nothing to move.
  log.clear();
  EXPECT_EQ(prepare_web_data(web_data_layout(home.paths), *core::logger(kTarget)).data, home.data());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(read_file(home.data() / kLocalStorage), "the outbox's kept line");
}

// Whatever stands in the way, nothing the page kept is lost, nothing is followed, and what the
// engine is given is closed to others; each outcome is one sentence.
TEST(WebData, AMoveThatCannotBeDoneLosesNothingAndSaysWhyInOneSentence) {
  struct Case {
    const char* name;
    std::function<void(Home&)> arrange;
    std::function<int(const char*, const char*)> rename;  // none: the real one
    bool data_from_old;                                   // the engine uses the old folder this run
    bool on_disk;
    const char* sentence;
  };
  const Case cases[] = {
      {"the move fails", [](Home&) {},
       [](const char*, const char*) {
         errno = EXDEV;
         return -1;
       },
       true, true, "The web view's data could not be moved from"},
      {"ours exists already",
       [](Home& h) {
         fs::create_directories(h.data() / "localstorage");
         std::ofstream(h.data() / "localstorage" / "newer") << "newer";
       },
       nullptr, false, true, "was left in place because"},
      {"the old folder is a link",
       [](Home& h) {
         auto real = h.old_data();
         auto aside = h.dir.path() / "someone-elses";
         fs::rename(real, aside);
         fs::create_symlink(aside, real);
       },
       nullptr, false, true, "is a link; it was not followed and is left as it is"},
      {"our folder is a link",
       [](Home& h) {
         fs::create_directories(h.paths.data_dir);
         fs::create_directories(h.dir.path() / "planted-target");
         fs::create_symlink(h.dir.path() / "planted-target", h.data());
       },
       nullptr, true, true, "could not be moved from"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    write_open(home.old_data(), kLocalStorage, "the outbox's kept line");
    c.arrange(home);
    core::LogCapture log(kTarget);
    WebDataMoveOptions options;
    options.rename = c.rename;
    auto folders = prepare_web_data(web_data_layout(home.paths), *core::logger(kTarget), options);
    EXPECT_EQ(folders.on_disk(), c.on_disk);
    // The older data is where it was, whole.
    EXPECT_EQ(read_file(home.old_data() / kLocalStorage), "the outbox's kept line");
    if (c.on_disk) {
      EXPECT_EQ(folders.data, c.data_from_old ? home.old_data() : home.data());
    }
    if (c.data_from_old) {
      EXPECT_EQ(open_to_others(home.old_data()), std::vector<std::string>{});
    } else if (!fs::is_symlink(home.old_data())) {
      // Left in place, but no longer open to every local user.
      EXPECT_EQ(mode_of(home.old_data()), 0700u);
    }
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.contains(c.sentence)) << log.lines()[0].message;
    EXPECT_TRUE(log.lines()[0].message.ends_with(".")) << log.lines()[0].message;
  }
  // With no older data, a link in our folder's place is neither followed nor replaced, and the engine
  // keeps nothing on disk rather than write where the link points.
  Home home;
  fs::create_directories(home.paths.data_dir);
  fs::create_directories(home.dir.path() / "planted-target");
  fs::create_symlink(home.dir.path() / "planted-target", home.data());
  core::LogCapture log(kTarget);
  EXPECT_FALSE(prepare_web_data(web_data_layout(home.paths), *core::logger(kTarget)).on_disk());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.contains("this run keeps nothing of the web view on disk"));
  EXPECT_TRUE(fs::is_symlink(home.data()));
  EXPECT_TRUE(fs::is_empty(home.dir.path() / "planted-target"));
}

TEST(WebData, UnknownFoldersKeepNothingOnDisk) {
  AppPaths paths;
  paths.data_dir = "/nonexistent-for-test/data";
  core::LogCapture log(kTarget);
  auto folders = prepare_web_data(web_data_layout(paths), *core::logger(kTarget));
  EXPECT_FALSE(folders.on_disk());
  EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace
}  // namespace quorval::shell
