// Schema versions on real SQLite files: how a fresh file, a file from before versions, a newer
// program's file, a failing step and a process killed in the middle of a step each end.
#include "core/sqlite_schema.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <filesystem>
#include <string>

#include "support/file_text.h"
#include "support/temp_dir.h"

namespace quorval::core {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kV1 = "CREATE TABLE IF NOT EXISTS t (k TEXT PRIMARY KEY, v INTEGER NOT NULL)";
constexpr std::string_view kV2 = "ALTER TABLE t ADD COLUMN note TEXT; UPDATE t SET note = 'moved'";
constexpr std::string_view kNewer = "This file was written by a newer version; update to use it.";
constexpr std::array<std::string_view, 1> kOneStep = {kV1};
constexpr std::array<std::string_view, 2> kTwoSteps = {kV1, kV2};

SqliteDatabase open_db(const fs::path& path) {
  return SqliteDatabase::open(path, std::chrono::milliseconds(100)).value();
}

std::string table_sql(SqliteDatabase& db) {
  return db.query_text("SELECT sql FROM sqlite_master WHERE name = 't'").value();
}

bool has_note_column(SqliteDatabase& db) {
  return db.query_text("SELECT count(*) FROM pragma_table_info('t') WHERE name = 'note'").value() == "1";
}

class SchemaFile : public ::testing::Test {
 protected:
  // A file as the release before versions wrote it: the first step's table, one row, version 0.
  void write_unversioned_file() {
    auto db = open_db(path_);
    ASSERT_TRUE(use_durable_wal(db));
    ASSERT_TRUE(db.exec(kV1));
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES ('kept', 7)"));
  }

  quorval::testing::TempDir dir_{"qv-schema"};
  const fs::path path_ = dir_.path() / "file.sqlite3";
};

TEST_F(SchemaFile, FreshAndUnversionedFilesReachTheLastVersionWithTheirRows) {
  struct Case {
    const char* name;
    bool unversioned_file;
    std::span<const std::string_view> steps;
  };
  for (const auto& c : {Case{"fresh, one step", false, kOneStep}, Case{"fresh, two steps", false, kTwoSteps},
                        Case{"unversioned, one step", true, kOneStep},
                        Case{"unversioned, two steps", true, kTwoSteps}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    std::string release_sql;
    if (c.unversioned_file) {
      write_unversioned_file();
      auto db = open_db(path_);
      release_sql = table_sql(db);
    }
    const SqliteSchema schema{c.steps, kNewer};
    {
      auto db = open_db(path_);
      ASSERT_TRUE(apply_schema(db, schema));
      ASSERT_TRUE(apply_schema(db, schema));  // a second open finds nothing to do
    }
    auto db = open_db(path_);
    EXPECT_EQ(schema_version(db).value(), static_cast<long long>(c.steps.size()));
    EXPECT_EQ(has_note_column(db), c.steps.size() == 2);
    if (c.unversioned_file) {
      EXPECT_EQ(db.query_text("SELECT v FROM t WHERE k = 'kept'").value(), "7");
      // Taken as the first version without any change to its table.
      if (c.steps.size() == 1) {
        EXPECT_EQ(table_sql(db), release_sql);
      } else {
        EXPECT_EQ(db.query_text("SELECT note FROM t").value(), "moved");
      }
    } else {
      EXPECT_EQ(db.query_text("SELECT count(*) FROM t").value(), "0");
    }
  }
}

// A newer program's file, also one whose newer program was killed with its write-ahead log still
// beside it, is refused with the sentence and left as it was, the log included.
TEST_F(SchemaFile, NewerFileIsRefusedAndLeftByteForByte) {
  for (const bool log_left_behind : {false, true}) {
    SCOPED_TRACE(log_left_behind ? "with its -wal" : "checkpointed");
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    {
      auto db = open_db(path_);
      ASSERT_TRUE(use_durable_wal(db));
      ASSERT_TRUE(db.exec(std::string(kV1) + "; INSERT INTO t VALUES ('theirs', 1); PRAGMA user_version = 3"));
      if (log_left_behind) {
        ASSERT_EQ(sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
      }
    }
    const fs::path wal = path_.string() + "-wal";
    ASSERT_EQ(fs::exists(wal), log_left_behind);
    const std::string before = quorval::testing::read_file(path_);
    const std::string wal_before = log_left_behind ? quorval::testing::read_file(wal) : std::string();
    {
      auto db = open_db(path_);
      const SqliteSchema schema{kTwoSteps, kNewer};
      auto refused = refuse_newer_schema(db, schema);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().code, kNewerSchemaCode);
      EXPECT_EQ(refused.error().message, kNewer);
      auto applied = apply_schema(db, schema);
      ASSERT_FALSE(applied);
      EXPECT_EQ(applied.error().message, kNewer);
    }
    EXPECT_EQ(quorval::testing::read_file(path_), before);
    if (log_left_behind) {
      EXPECT_EQ(quorval::testing::read_file(wal), wal_before);
    }
  }
}

TEST_F(SchemaFile, FailingStepLeavesTheOldVersionAndSchema) {
  write_unversioned_file();
  constexpr std::array<std::string_view, 2> failing = {
      kV1, "ALTER TABLE t ADD COLUMN note TEXT; UPDATE t SET v = 8; INSERT INTO missing VALUES (1)"};
  {
    auto db = open_db(path_);
    auto applied = apply_schema(db, SqliteSchema{failing, kNewer});
    ASSERT_FALSE(applied);
    EXPECT_NE(applied.error().message.find("missing"), std::string::npos) << applied.error().message;
  }
  auto db = open_db(path_);
  EXPECT_EQ(schema_version(db).value(), 1);  // the first step committed on its own
  EXPECT_FALSE(has_note_column(db));
  EXPECT_EQ(db.query_text("SELECT v FROM t").value(), "7");
  ASSERT_TRUE(apply_schema(db, SqliteSchema{kTwoSteps, kNewer}));
  EXPECT_EQ(schema_version(db).value(), 2);
}

void kill_self(sqlite3_context*, int, sqlite3_value**) {
  std::raise(SIGKILL);
}

// kill -9 while a step is half done (its column added, its rows rewritten): the next open finds the
// old version and schema, and the step then runs whole.
TEST_F(SchemaFile, KilledInTheMiddleOfAStepLeavesTheOldVersionAndSchema) {
  write_unversioned_file();
  {
    auto db = open_db(path_);
    ASSERT_TRUE(apply_schema(db, SqliteSchema{kOneStep, kNewer}));
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto db = SqliteDatabase::open(path_, std::chrono::milliseconds(100));
    if (!db || !use_durable_wal(*db)) ::_exit(2);
    sqlite3_create_function(db->handle(), "kill_self", 0, SQLITE_UTF8, nullptr, kill_self, nullptr, nullptr);
    constexpr std::array<std::string_view, 2> killed = {kV1, std::string_view(
        "ALTER TABLE t ADD COLUMN note TEXT; UPDATE t SET note = 'half'; SELECT kill_self()")};
    (void)apply_schema(*db, SqliteSchema{killed, kNewer});
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  auto db = open_db(path_);
  EXPECT_EQ(schema_version(db).value(), 1);
  EXPECT_FALSE(has_note_column(db));
  ASSERT_TRUE(apply_schema(db, SqliteSchema{kTwoSteps, kNewer}));
  EXPECT_EQ(db.query_text("SELECT k || ':' || note FROM t").value(), "kept:moved");
}

}  // namespace
}  // namespace quorval::core
