#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "core/logging_capture.h"
#include "support/small_filesystem.h"
#include "worker/revocation_journal.h"
#include "worker/worker_settings.h"
#include "worker_fixtures.h"

namespace quorval::worker {
namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

struct LoadCase {
  const char* name;
  const char* text;
  Settings expected;
  const char* log;  // expected log line, or null for none
};

Settings paused_only() {
  Settings s;
  s.paused = true;
  return s;
}

Settings autostart_only() {
  Settings s;
  s.preferences.autostart = true;
  return s;
}

Settings one_grant() {
  Settings s;
  s.folder_grants.push_back({"fg_a", "Docs", "/tmp/docs"});
  s.folder_grants.push_back({"fg_a", "Docs", "/gone"});
  return s;
}

constexpr char kUnreadable[] = "device worker settings were unreadable; using defaults";

TEST(WorkerSettings, LoadsStrictlyWithDefaultsAndLogsOnlyProblems) {
  const LoadCase cases[] = {
      {"empty file", "", {}, kUnreadable},
      {"null", "null", {}, kUnreadable},
      {"empty array", "[]", {}, nullptr},
      {"only paused", R"({"paused": true})", paused_only(), nullptr},
      {"only autostart", R"({"preferences": {"autostart": true}})", autostart_only(), nullptr},
      {"unknown keys at every level", R"({"x":1,"preferences":{"autostart":true,"y":[1]},"paused":false})",
       autostart_only(), nullptr},
      {"positional settings", R"([{"autostart": true}])", autostart_only(), nullptr},
      {"grants loaded as written",
       R"({"folder_grants":[{"id":"fg_a","name":"Docs","path":"/tmp/docs"},{"id":"fg_a","name":"Docs","path":"/gone"}]})",
       one_grant(), nullptr},
      {"grant without name",
       R"({"folder_grants":[{"id":"fg_a","path":"/tmp"}],"paused":true})",
       {},
       kUnreadable},
      {"duplicate key", R"({"paused": true, "paused": false})", {}, kUnreadable},
      {"wrong type", R"({"paused": 1})", {}, kUnreadable},
      {"trailing text", R"({"paused": true} x)", {}, kUnreadable},
      {"too long array", "[{}, [], false, 1]", {}, kUnreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto path = dir.path() / "device-worker.json";
    write_file(path, c.text);
    // A stale temporary file is never read.
    write_file(dir.path() / "device-worker.json.tmp", R"({"paused": true})");
    core::LogCapture capture(kSettingsLogTarget);
    EXPECT_EQ(load_settings(path), c.expected);
    auto lines = capture.lines();
    if (c.log) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].message.starts_with(c.log)) << lines[0].message;
      EXPECT_NE(lines[0].message.find("kept as"), std::string::npos) << "says where the file went";
      EXPECT_EQ(lines[0].level, spdlog::level::warn);
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST(WorkerSettings, MissingFileOrNoPathGiveDefaultsSilently) {
  test::TempDir dir;
  core::LogCapture capture(kSettingsLogTarget);
  EXPECT_EQ(load_settings(dir.path() / "device-worker.json"), Settings{});
  EXPECT_EQ(load_settings(std::nullopt), Settings{});
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_TRUE(save_settings(std::nullopt, paused_only()).has_value());
}

TEST(WorkerSettings, WritesPrettyTextInDeclaredOrderAndReadsItBack) {
  test::TempDir dir;
  auto path = dir.path() / "nested" / "device-worker.json";
  Settings s;
  s.folder_grants.push_back({"fg_1", "Scans \"2024\"", "/home/a/Scans"});
  s.paused = true;
  ASSERT_TRUE(save_settings(path, s).has_value());
  EXPECT_EQ(read_file(path),
            "{\n"
            "  \"preferences\": {\n"
            "    \"background_mode\": true,\n"
            "    \"autostart\": false,\n"
            "    \"notifications\": true,\n"
            "    \"notification_details\": false,\n"
            "    \"keep_awake\": true\n"
            "  },\n"
            "  \"folder_grants\": [\n"
            "    {\n"
            "      \"id\": \"fg_1\",\n"
            "      \"name\": \"Scans \\\"2024\\\"\",\n"
            "      \"path\": \"/home/a/Scans\"\n"
            "    }\n"
            "  ],\n"
            "  \"paused\": true\n"
            "}");
  EXPECT_EQ(load_settings(path), s);
  EXPECT_EQ(*settings_file_text(Settings{}),
            "{\n  \"preferences\": {\n    \"background_mode\": true,\n    \"autostart\": false,\n"
            "    \"notifications\": true,\n    \"notification_details\": false,\n    \"keep_awake\": true\n"
            "  },\n  \"folder_grants\": [],\n  \"paused\": false\n}");
}

// Each failing step has its sentence, the system's reason after it, and the old file stays as it was.
TEST(WorkerSettings, FailedSavesSayWhichStepFailedAndLeaveTheOldFileByteIdentical) {
  test::TempDir dir;
  quorval::test::SmallFilesystem fs(dir.path() / "small");
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small filesystem needs root";
  ASSERT_TRUE(fs.mounted()) << "the small filesystem could not be mounted";
  const auto path = dir.path() / "small" / "app" / "device-worker.json";
  ASSERT_TRUE(save_settings(path, paused_only()).has_value());
  const auto before = read_file(path);
  struct Case {
    const char* name;
    std::function<void()> arrange, undo;
    std::filesystem::path file;
    std::string_view sentence;
  };
  auto blocked = dir.path() / "small" / "blocked";
  const Case cases[] = {
      {"full disk", [&] { fs.fill(); }, [&] { fs.make_room(); }, path,
       "Cannot write device settings (No space left on device)"},
      {"read-only filesystem", [&] { ASSERT_TRUE(fs.read_only(true)); }, [&] { ASSERT_TRUE(fs.read_only(false)); },
       path, "Cannot save device settings (Read-only file system)"},
      {"folder cannot be made", [&] { ASSERT_TRUE(fs.read_only(true)); }, [&] { ASSERT_TRUE(fs.read_only(false)); },
       dir.path() / "small" / "new" / "device-worker.json", "Cannot create the settings directory"},
      {"a folder where the file should be",
       [&] { std::filesystem::create_directories(blocked / "device-worker.json" / "x"); },
       [&] { std::filesystem::remove_all(blocked); }, blocked / "device-worker.json",
       "Cannot replace device settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto saved = save_settings(c.file, autostart_only());
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with(c.sentence)) << saved.error();
    c.undo();
    EXPECT_EQ(read_file(path), before);
  }
  ASSERT_TRUE(save_settings(path, autostart_only()).has_value()) << "with room again the save goes through";
  EXPECT_EQ(load_settings(path), autostart_only());
}

TEST(WorkerSettings, TextThatCannotBeWrittenOrAPathWithoutFolderIsRefused) {
  test::TempDir dir;
  auto path = dir.path() / "device-worker.json";
  ASSERT_TRUE(save_settings(path, paused_only()).has_value());
  auto before = read_file(path);
  Settings bad;
  bad.folder_grants.push_back({"fg_1", "x", std::string("/tmp/\xff")});
  EXPECT_EQ(save_settings(path, bad).error(), "Could not save device settings");
  EXPECT_EQ(save_settings(std::filesystem::path("device-worker.json"), bad).error(),
            "Could not save device settings");
  EXPECT_EQ(save_settings(std::filesystem::path("device-worker.json"), Settings{}).error(),
            "Invalid settings path");
  EXPECT_EQ(read_file(path), before);
}

// A link, a huge file and a damaged one: the defaults, one warning, the link untouched and every
// damaged byte kept aside; the next save writes a private file in its place.
TEST(WorkerSettings, LinkedHugeOrDamagedFilesGiveDefaultsAndAreNeverLost) {
  struct Case {
    const char* name;
    bool link;
    std::string text;
  };
  const Case cases[] = {
      {"link to another file", true, R"({"paused": true})"},
      {"100 MB", false, "{\"paused\": true, \"x\": \"" + std::string(100 * 1024 * 1024, 'x') + "\"}"},
      {"truncated", false, R"({"paused": tr)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto path = dir.path() / "device-worker.json";
    auto target = dir.path() / "theirs.json";
    if (c.link) {
      write_file(target, c.text);
      std::filesystem::create_symlink(target, path);
    } else {
      write_file(path, c.text);
    }
    core::LogCapture capture(kSettingsLogTarget);
    EXPECT_EQ(load_settings(path), Settings{});
    EXPECT_EQ(capture.lines().size(), 1u);
    if (c.link) {
      EXPECT_TRUE(std::filesystem::is_symlink(path));
      EXPECT_FALSE(save_settings(path, paused_only()).has_value());
      EXPECT_TRUE(std::filesystem::is_symlink(path));
      EXPECT_EQ(read_file(target), c.text);
      continue;
    }
    std::size_t kept = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      if (!e.path().filename().string().starts_with("device-worker.json.corrupt-")) continue;
      ++kept;
      EXPECT_EQ(std::filesystem::file_size(e.path()), c.text.size());
    }
    EXPECT_EQ(kept, 1u);
    ASSERT_TRUE(save_settings(path, paused_only()).has_value());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(load_settings(path), paused_only());
  }
}

// The revocation record writes in place into the file it set aside (same file, same size), keeps
// what it wrote across a reload, ignores a slot that fails its check, refuses what does not fit a slot
// or a full record, and never follows a link.
TEST(RevocationRecord, WritesInPlaceAndReadsBackOnlyWhatPassesItsCheck) {
  test::TempDir dir;
  const auto settings = dir.path() / "app" / "device-worker.json";
  const auto file = revocation_journal_path(settings);
  EXPECT_EQ(file.filename(), "device-worker.revoked");
  RevocationJournal journal(file);
  EXPECT_TRUE(journal.load().empty()) << "no file yet";
  EXPECT_FALSE(journal.record("fg_a").has_value()) << "nothing set aside yet";
  ASSERT_TRUE(journal.reserve());
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  EXPECT_EQ(before.st_size, static_cast<off_t>(kRevocationFileSize));
  EXPECT_EQ(before.st_mode & 0777, 0600u);

  const std::string longest(46, 'x');
  for (const char* bad : {"", "fg a", "fg_\n", "fg_\xc3\xa9"}) EXPECT_FALSE(journal.record(bad)) << bad;
  EXPECT_FALSE(journal.record(longest + "x"));
  ASSERT_TRUE(journal.record("fg_first"));
  ASSERT_TRUE(journal.record(longest));
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "written in place, not replaced";
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ((RevocationJournal(file).load()), (std::set<std::string>{"fg_first", longest}));

  // A torn slot: ignored with a log line, and not written over.
  auto text = read_file(file);
  text[kRevocationSlotSize + 10] = '#';
  write_file(file, text);
  RevocationJournal reloaded(file);
  {
    core::LogCapture capture(kSettingsLogTarget);
    EXPECT_EQ(reloaded.load(), std::set<std::string>{"fg_first"});
    EXPECT_EQ(capture.lines().size(), 1u);
  }
  ASSERT_TRUE(reloaded.record("fg_third"));
  EXPECT_EQ(read_file(file).substr(kRevocationSlotSize + 10, 1), "#");
  EXPECT_EQ(RevocationJournal(file).load(), (std::set<std::string>{"fg_first", "fg_third"}));

  ASSERT_TRUE(reloaded.clear());
  EXPECT_FALSE(reloaded.holds_entries());
  EXPECT_TRUE(RevocationJournal(file).load().empty());
  for (std::size_t i = 0; i < kRevocationSlots; ++i) ASSERT_TRUE(reloaded.record("fg_" + std::to_string(i)));
  EXPECT_EQ(reloaded.record("fg_more").error(), "The revocation record is full");
  EXPECT_EQ(RevocationJournal(file).load().size(), kRevocationSlots);

  // A link where the record should be is neither read nor written through.
  const auto theirs = dir.path() / "theirs";
  write_file(theirs, std::string(kRevocationFileSize, ' '));
  std::filesystem::remove(file);
  std::filesystem::create_symlink(theirs, file);
  RevocationJournal linked(file);
  EXPECT_TRUE(linked.load().empty());
  EXPECT_FALSE(linked.reserve());
  EXPECT_FALSE(linked.record("fg_x"));
  EXPECT_EQ(read_file(theirs), std::string(kRevocationFileSize, ' '));
}

}  // namespace
}  // namespace quorval::worker
