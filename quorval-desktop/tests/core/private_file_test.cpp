#include "core/private_file.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "core/logging_capture.h"
#include "core/sqlite.h"
#include "support/temp_dir.h"

namespace quorval::core {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool is_link(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

void write_file(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Files beside `file` that were kept aside.
std::vector<fs::path> kept_aside(const fs::path& file) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    if (e.path().filename().string().starts_with(file.filename().string() + ".corrupt-"))
      out.push_back(e.path());
  }
  return out;
}

// Sets the umask for one test and puts the old one back.
class Umask {
 public:
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(PrivateFile, EveryFileAndFolderWeMakeIsPrivateWhateverTheUmask) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& root)> make;  // returns the file made
  };
  const Case cases[] = {
      {"state file in a new nested folder",
       [](const fs::path& root) {
         auto f = root / "a" / "b" / "state.json";
         EXPECT_TRUE(write_state_file(f, "{}").has_value());
         return f;
       }},
      {"state file replacing a wide one",
       [](const fs::path& root) {
         auto f = root / "state.json";
         write_file(f, "{}");
         ::chmod(f.c_str(), 0666);
         EXPECT_TRUE(write_state_file(f, "{\"a\":1}").has_value());
         return f;
       }},
      {"new database",
       [](const fs::path& root) {
         auto f = root / "new.sqlite3";
         auto db = SqliteDatabase::open(f, std::chrono::milliseconds(100));
         EXPECT_TRUE(db.has_value());
         EXPECT_TRUE(db->exec("PRAGMA journal_mode = WAL; CREATE TABLE t (x); INSERT INTO t VALUES (1);"));
         EXPECT_EQ(mode_of(fs::path(f.string() + "-wal")), 0600u);
         EXPECT_EQ(mode_of(fs::path(f.string() + "-shm")), 0600u);
         return f;
       }},
      {"existing wide database and its companions",
       [](const fs::path& root) {
         auto f = root / "old.sqlite3";
         {
           auto db = SqliteDatabase::open(f, std::chrono::milliseconds(100));
           EXPECT_TRUE(db->exec("CREATE TABLE t (x)"));
         }
         write_file(f.string() + "-journal", "");
         for (auto p : {f.string(), f.string() + "-journal"}) ::chmod(p.c_str(), 0644);
         EXPECT_TRUE(SqliteDatabase::open(f, std::chrono::milliseconds(100)).has_value());
         EXPECT_EQ(mode_of(f.string() + "-journal"), 0600u);
         return f;
       }},
      {"existing wide file tightened in place",
       [](const fs::path& root) {
         auto f = root / "device-worker.json";
         write_file(f, "{}");
         ::chmod(f.c_str(), 0644);
         ::chmod(root.c_str(), 0755);
         tighten_private_files_in(root);
         EXPECT_TRUE(ensure_private_folder(root).has_value());
         return f;
       }},
      {"wide tree tightened throughout",
       [](const fs::path& root) {
         auto f = root / "web" / "localstorage" / "deep" / "page.localstorage";
         fs::create_directories(f.parent_path());
         write_file(f, "kept");
         write_file(root / "web" / "top.sqlite", "top");
         for (auto p : {f.parent_path(), f.parent_path().parent_path(), root / "web"})
           ::chmod(p.c_str(), 0755);
         ::chmod(f.c_str(), 0644);
         ::chmod((root / "web" / "top.sqlite").c_str(), 0666);
         EXPECT_TRUE(tighten_private_tree(root / "web").has_value());
         EXPECT_EQ(mode_of(root / "web" / "top.sqlite"), 0600u);
         return f;
       }},
  };
  Umask wide(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto root = dir.path() / "data";
    ASSERT_TRUE(ensure_private_folder(root).has_value());
    auto file = c.make(root);
    EXPECT_EQ(mode_of(file), 0600u);
    for (auto p = file.parent_path(); p != dir.path(); p = p.parent_path()) EXPECT_EQ(mode_of(p), 0700u) << p;
  }
}

TEST(PrivateFile, LinksAreNeverFollowedAndStayAsTheyAre) {
  struct Case {
    const char* name;
    const char* link_name;  // the link planted in the data folder, pointing into `elsewhere`
    std::function<bool(const fs::path& data, const fs::path& link)> refused;
  };
  const Case cases[] = {
      {"state read", "state.json",
       [](const fs::path&, const fs::path& link) {
         LogCapture capture("quorval_test");
         bool defaults = !load_state_text(link, "test state", "quorval_test").has_value();
         EXPECT_EQ(capture.lines().size(), 1u);
         EXPECT_TRUE(capture.contains("is a link and was not followed"));
         return defaults;
       }},
      {"state write", "state.json",
       [](const fs::path&, const fs::path& link) { return !write_state_file(link, "{}").has_value(); }},
      {"database", "journal.sqlite3",
       [](const fs::path&, const fs::path& link) {
         auto db = SqliteDatabase::open(link, std::chrono::milliseconds(100));
         return !db && db.error().code == SQLITE_CANTOPEN_SYMLINK;
       }},
      {"database -wal", "journal.sqlite3-wal",
       [](const fs::path& data, const fs::path&) {
         return !SqliteDatabase::open(data / "journal.sqlite3", std::chrono::milliseconds(100)).has_value();
       }},
      {"database -shm", "journal.sqlite3-shm",
       [](const fs::path& data, const fs::path&) {
         return !SqliteDatabase::open(data / "journal.sqlite3", std::chrono::milliseconds(100)).has_value();
       }},
      {"folder", "folder",
       [](const fs::path&, const fs::path& link) { return !ensure_private_folder(link).has_value(); }},
      {"tree", "tree",
       [](const fs::path&, const fs::path& link) { return !tighten_private_tree(link).has_value(); }},
      {"link inside a tree", "inside",
       [](const fs::path& data, const fs::path&) {
         // The tree itself is tightened; the link in it is not followed.
         return tighten_private_tree(data).has_value() && mode_of(data) == 0700u;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto data = dir.path() / "data";
    auto elsewhere = dir.path() / "elsewhere";
    fs::create_directories(data);
    fs::create_directories(elsewhere);
    auto target = elsewhere / "target";
    write_file(target, "{\"theirs\":true}");
    ::chmod(target.c_str(), 0644);
    auto link = data / c.link_name;
    fs::create_symlink(target, link);
    EXPECT_TRUE(c.refused(data, link));
    EXPECT_TRUE(is_link(link));
    EXPECT_EQ(fs::read_symlink(link), target);
    EXPECT_EQ(read_file(target), "{\"theirs\":true}");
    EXPECT_EQ(mode_of(target), 0644u);
    // Nothing appeared beside the link's target.
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
  }
}

TEST(PrivateFile, UnusableStateFilesAreKeptAsideWithOneWarning) {
  struct Case {
    const char* name;
    std::string text;
    bool parses;  // what the caller's parser says of the text
    bool usable;
  };
  const Case cases[] = {
      {"ordinary", "{\"a\":1}", true, true},
      {"just at the cap", std::string(kStateFileCap, ' '), true, true},
      {"larger than the cap", std::string(kStateFileCap + 1, ' '), true, false},
      {"empty", "", true, false},
      {"truncated", "{\"a\":", false, false},
      {"garbage", "\x01\x02 not json", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto file = dir.path() / "app-data.json";
    write_file(file, c.text);
    LogCapture capture("quorval_test");
    auto text = load_state_text(file, "test state", "quorval_test");
    if (text && !c.parses) set_aside_unparsable_state(file, "test state", "quorval_test");
    bool used = text && c.parses;
    EXPECT_EQ(used, c.usable);
    EXPECT_EQ(capture.lines().size(), c.usable ? 0u : 1u);
    auto aside = kept_aside(file);
    if (c.usable) {
      EXPECT_TRUE(aside.empty());
      EXPECT_EQ(*text, c.text);
    } else {
      // Never lost: the bytes are all in the kept copy, and the name is free for the defaults.
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(read_file(aside[0]), c.text);
      EXPECT_FALSE(fs::exists(file));
      EXPECT_EQ(capture.lines()[0].level, spdlog::level::warn);
    }
  }
}

// The one replacing write under each of its rules: a link where the file should be, and a folder that
// is a link, are each met as the rule says; the mode is exactly the one asked for; nothing is left
// beside the file.
TEST(ReplaceFile, EachRuleMeetsALinkAtTheFileAsItSays) {
  using Stage = ReplaceFailure::Stage;
  struct Case {
    const char* name;
    ReplaceRule rule;
    std::optional<Stage> refused;  // none: written
    bool link_stays;               // the link at the file is still there afterwards
    bool target_written;           // what the link led to holds the new bytes
  };
  const Case cases[] = {
      {"own file", {.mode = 0600, .links = LinkRule::refuse}, Stage::replace, true, false},
      {"file another program reads",
       {.mode = 0644, .links = LinkRule::replace_link, .folder = FolderRule::own_folder},
       std::nullopt,
       false,
       false},
      {"file the user chose",
       {.mode = std::nullopt, .links = LinkRule::replace_target, .folder = FolderRule::chosen_folder},
       std::nullopt,
       true,
       true},
  };
  Umask narrow(077);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto folder = dir.path() / "data";
    fs::create_directories(folder);
    const auto target = dir.path() / "target";
    write_file(target, "theirs");
    ::chmod(target.c_str(), 0640);
    const auto file = folder / "file.json";
    fs::create_symlink(target, file);

    auto written = replace_file(file, "new", c.rule);
    ASSERT_EQ(written.has_value(), !c.refused) << (written ? "" : written.error().message);
    if (c.refused) {
      EXPECT_EQ(written.error().stage, *c.refused);
    }
    EXPECT_EQ(is_link(file), c.link_stays);
    EXPECT_EQ(read_file(target), c.target_written ? "new" : "theirs");
    EXPECT_EQ(mode_of(target), 0640u);  // a file of the user's keeps its mode
    if (!c.refused && !c.link_stays) {
      EXPECT_EQ(read_file(file), "new");
      EXPECT_EQ(mode_of(file), *c.rule.mode);  // exactly, whatever the umask
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  }
}

TEST(ReplaceFile, EachRuleMeetsItsFolderAsItSays) {
  struct Case {
    const char* name;
    FolderRule folder;
    bool through_link_written;  // a folder that is a link to a real one
    unsigned mode_after;        // of a real folder that was 0755
  };
  const Case cases[] = {
      {"private folder", FolderRule::private_folder, false, 0700},
      {"own folder", FolderRule::own_folder, false, 0755},
      {"chosen folder", FolderRule::chosen_folder, true, 0755},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto real = dir.path() / "real";
    fs::create_directories(real);
    ::chmod(real.c_str(), 0755);
    fs::create_symlink(real, dir.path() / "link");
    const ReplaceRule rule{.mode = 0600, .links = LinkRule::refuse, .folder = c.folder};

    auto through = replace_file(dir.path() / "link" / "file.json", "via link", rule);
    EXPECT_EQ(through.has_value(), c.through_link_written);
    if (!through) {
      EXPECT_EQ(through.error().stage, ReplaceFailure::Stage::folder);
    }
    EXPECT_EQ(fs::exists(real / "file.json"), c.through_link_written);
    EXPECT_TRUE(is_link(dir.path() / "link"));

    ASSERT_TRUE(replace_file(real / "file.json", "direct", rule).has_value());
    EXPECT_EQ(read_file(real / "file.json"), "direct");
    EXPECT_EQ(mode_of(real), c.mode_after);
    EXPECT_EQ(std::distance(fs::directory_iterator(real), fs::directory_iterator()), 1);
  }
  // Only a private folder is made when it is missing.
  TempDir dir;
  const ReplaceRule own{.mode = 0600, .folder = FolderRule::own_folder};
  EXPECT_EQ(replace_file(dir.path() / "missing" / "file.json", "x", own).error().error, ENOENT);
  EXPECT_TRUE(replace_file(dir.path() / "made" / "deeper" / "file.json", "x", ReplaceRule{}).has_value());
  EXPECT_EQ(mode_of(dir.path() / "made"), 0700u);
}


// ---- a file the user chose, in a folder others share ----

const ReplaceRule kChosenFile{.mode = std::nullopt, .links = LinkRule::replace_target,
                              .folder = FolderRule::chosen_folder};
constexpr uid_t kOtherUid = 65534;

// A folder shared as /tmp is (sticky, open to all); the suite runs as root, so "the user" here is
// root and the other user 65534.
struct SharedFolder {
  TempDir dir;
  fs::path shared = dir.path() / "shared";
  fs::path home = dir.path() / "home";
  SharedFolder() {
    fs::create_directories(shared);
    fs::create_directories(home);
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(shared.c_str(), 01777);
  }
  // A link at `name` in the shared folder to `target`, made by `owner`.
  fs::path plant(const std::string& name, const fs::path& target, uid_t owner) const {
    const auto link = shared / name;
    fs::create_symlink(target, link);
    EXPECT_EQ(::lchown(link.c_str(), owner, owner), 0);
    return link;
  }
};

// Another user's link in a shared folder, to the user's own shell start-up file: "Replace" used to
// write the export into that file. Now the link is replaced and the file is untouched; and a link is
// followed only through links of the user's to a regular file of the user's.
TEST(ReplaceFile, AChosenLinkIsFollowedOnlyWhenItAndItsTargetAreTheUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to a second user";
  SharedFolder f;
  const auto bashrc = f.home / ".bashrc";
  write_file(bashrc, "the user's start-up\n");
  const auto theirs = f.shared / "their-file";
  write_file(theirs, "their file");
  ::chown(theirs.c_str(), kOtherUid, kOtherUid);
  const auto relay = f.plant("relay", bashrc, kOtherUid);
  struct Case {
    const char* name;
    fs::path target;
    uid_t owner;
    bool followed;
  };
  const Case cases[] = {
      {"another user's link", bashrc, kOtherUid, false},
      {"the user's link to another user's file", theirs, 0, false},
      {"the user's link through another user's link", relay, 0, false},
      {"the user's link to nothing", f.shared / "missing", 0, false},
      {"the user's link to a folder", f.home, 0, false},
      {"the user's link to a file of theirs", bashrc, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto link = f.plant("letter.txt", c.target, c.owner);
    std::filesystem::path beside;
    auto written = replace_file(link, "the export", kChosenFile, &beside);
    ASSERT_TRUE(written.has_value()) << written.error().message;
    EXPECT_TRUE(beside.empty());
    EXPECT_EQ(is_link(link), c.followed);
    EXPECT_EQ(read_file(bashrc), c.followed ? "the export" : "the user's start-up\n");
    EXPECT_EQ(read_file(theirs), "their file");
    EXPECT_FALSE(fs::exists(f.shared / "missing"));
    if (!c.followed) {
      EXPECT_EQ(read_file(link), "the export");
    }
    write_file(bashrc, "the user's start-up\n");
    fs::remove(link);
  }
}

// As an ordinary user the sticky folder does not let the export replace another user's link: the
// export lands beside it under a free name, and the link and its target stay as they were.
TEST(ReplaceFile, AnotherUsersLinkThatCannotBeReplacedGetsTheFileBesideIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two other users";
  SharedFolder f;
  const auto victim = f.home / "notes";
  write_file(victim, "the victim's notes");
  ::chmod(f.home.c_str(), 0777);
  const auto link = f.plant("letter.txt", victim, kOtherUid - 1);
  write_file(f.shared / "letter (2).txt", "someone's");
  ::chown((f.shared / "letter (2).txt").c_str(), kOtherUid - 1, kOtherUid - 1);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The user: 65534, exporting to the link another user (65533) planted.
    if (::setresgid(kOtherUid, kOtherUid, kOtherUid) != 0 || ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0)
      ::_exit(10);
    std::filesystem::path beside;
    auto written = replace_file(link, "the export", kChosenFile, &beside);
    if (!written) ::_exit(11);
    ::_exit(beside == f.shared / "letter (3).txt" ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(victim), "the victim's notes");
  EXPECT_TRUE(is_link(link));
  EXPECT_EQ(read_file(f.shared / "letter (2).txt"), "someone's");
  EXPECT_EQ(read_file(f.shared / "letter (3).txt"), "the export");
}

// The program runs under umask 077; a new file the user saves where they choose gets their
// session's umask, as their other programs' files do. A file of theirs keeps its own mode.
TEST(ReplaceFile, ANewChosenFileGetsTheSessionsUmask) {
  Umask narrow(077);
  TempDir dir;
  set_session_umask(022);
  auto written = replace_file(dir.path() / "letter.pdf", "%PDF", kChosenFile);
  ASSERT_TRUE(written.has_value()) << written.error().message;
  EXPECT_EQ(mode_of(dir.path() / "letter.pdf"), 0644u);
  ::chmod((dir.path() / "letter.pdf").c_str(), 0600);
  ASSERT_TRUE(replace_file(dir.path() / "letter.pdf", "%PDF-2", kChosenFile).has_value());
  EXPECT_EQ(mode_of(dir.path() / "letter.pdf"), 0600u);
  // The program's own files stay 0600 whatever the session's umask.
  ASSERT_TRUE(write_state_file(dir.path() / "state.json", "{}").has_value());
  EXPECT_EQ(mode_of(dir.path() / "state.json"), 0600u);
  set_session_umask(077);
}

}  // namespace
}  // namespace quorval::core
