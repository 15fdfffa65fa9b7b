#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>

#include "core/credential_store_memory.h"
#include "core/logging_capture.h"
#include "core/random.h"
#include "support/small_filesystem.h"
#include "worker/device_ledger.h"
#include "worker_fixtures.h"

namespace quorval::worker {
namespace {

LedgerKey key_of(std::uint8_t fill) {
  LedgerKey k;
  k.fill(fill);
  return k;
}

int row_count(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*) FROM device_task_ledger", -1, &st, nullptr);
  sqlite3_step(st);
  int n = sqlite3_column_int(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

TEST(DeviceLedger, KeepsOneRowPerTaskInFirstRecordedOrderAcrossReopen) {
  test::TempDir dir;
  auto path = dir.path() / kLedgerFileName;
  {
    auto ledger = ledger_schema(path, key_of(7)).value();
    EXPECT_TRUE(load_ledger(*ledger).value().empty());
    EXPECT_TRUE(clear_ledger(*ledger).has_value());
    EXPECT_TRUE(delete_ledger_entry(*ledger, "nothing").has_value());
    ASSERT_TRUE(upsert_ledger_entry(*ledger, "task-A", "operator", TaskPhase::claimed).has_value());
    ASSERT_TRUE(upsert_ledger_entry(*ledger, "task-B", "document_ocr", TaskPhase::claimed).has_value());
    ASSERT_TRUE(upsert_ledger_entry(*ledger, "TASK-A", "screen_read", TaskPhase::claimed).has_value());
    ASSERT_TRUE(upsert_ledger_entry(*ledger, "task-A", "operator", TaskPhase::dispatched).has_value());
    ASSERT_TRUE(upsert_ledger_entry(*ledger, "task-B", "document_ocr", TaskPhase::dispatched).has_value());
  }
  auto ledger = ledger_schema(path, key_of(7)).value();
  auto rows = load_ledger(*ledger).value();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (Sealed{"task-A", "operator", TaskPhase::dispatched}));
  EXPECT_EQ(rows[1], (Sealed{"task-B", "document_ocr", TaskPhase::dispatched}));
  EXPECT_EQ(rows[2], (Sealed{"TASK-A", "screen_read", TaskPhase::claimed}));
  ASSERT_TRUE(delete_ledger_entry(*ledger, "task-B").has_value());
  EXPECT_EQ(load_ledger(*ledger).value().size(), 2u);
  ASSERT_TRUE(clear_ledger(*ledger).has_value());
  EXPECT_EQ(row_count(path), 0);
}

// A row sealed under another key (a keyring that came back with another key) or damaged is kept
// aside, never deleted: the key that sealed it opens it again later.
TEST(DeviceLedger, KeepsRowsThatDoNotOpenAsideAndTheirKeyReadsThemAgain) {
  test::TempDir dir;
  auto path = dir.path() / kLedgerFileName;
  {
    auto other = ledger_schema(path, key_of(1)).value();
    ASSERT_TRUE(upsert_ledger_entry(*other, "foreign", "operator", TaskPhase::claimed).has_value());
  }
  {
    auto ledger = ledger_schema(path, key_of(2)).value();
    ASSERT_TRUE(upsert_ledger_entry(*ledger, "mine", "printer", TaskPhase::claimed).has_value());
    {
      // A phase word outside the three makes the row unreadable.
      auto g = ledger->lock_ledger().value();
      auto sealed =
          core::seal_journal_token(key_of(2), R"({"task_id":"odd","kind":"operator","phase":"done"})");
      std::string sql = "INSERT INTO device_task_ledger VALUES ('h', '" + *sealed + "', 0)";
      ASSERT_EQ(sqlite3_exec(g->db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    core::LogCapture capture(kLedgerLogTarget);
    for (int load = 0; load < 2; ++load) {
      auto rows = load_ledger(*ledger).value();
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0], (Sealed{"mine", "printer", TaskPhase::claimed}));
    }
    auto lines = capture.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].message, "device ledger: 2 unreadable entries kept aside");
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    EXPECT_EQ(row_count(path), 3);
  }
  auto first_key = ledger_schema(path, key_of(1)).value();
  auto rows = load_ledger(*first_key).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (Sealed{"foreign", "operator", TaskPhase::claimed}));
}

// A task handed out again under a new lease has a row of its own: what ends the old lease (its kept
// report answered at last, a late 409) deletes only the old lease's row.
TEST(DeviceLedger, EachLeaseOfATaskHasItsOwnRow) {
  test::TempDir dir;
  auto ledger = ledger_schema(dir.path() / kLedgerFileName, key_of(3)).value();
  Sealed old_run{"t-1", "document_ocr", TaskPhase::dispatched,
                 UndeliveredReport{"complete", R"({"lease_token":"L-1","result":{}})", "unreachable"}, "L-1"};
  ASSERT_TRUE(upsert_ledger_record(*ledger, old_run).has_value());
  ASSERT_TRUE(upsert_ledger_entry(*ledger, "t-1", "document_ocr", TaskPhase::dispatched, "L-2").has_value());
  ASSERT_EQ(load_ledger(*ledger).value().size(), 2u) << "the new run's row did not overwrite the kept report";
  ASSERT_TRUE(delete_ledger_record(*ledger, old_run).has_value());
  EXPECT_EQ(load_ledger(*ledger).value(),
            (std::vector<Sealed>{{"t-1", "document_ocr", TaskPhase::dispatched, std::nullopt, "L-2"}}));
  // A row written before leases were kept is the row of the task without one.
  ASSERT_TRUE(upsert_ledger_entry(*ledger, "t-0", "operator", TaskPhase::claimed).has_value());
  ASSERT_TRUE(delete_ledger_entry(*ledger, "t-0", "L-9").has_value());
  EXPECT_EQ(load_ledger(*ledger).value().size(), 2u);
  ASSERT_TRUE(delete_ledger_record(*ledger, Sealed{"t-0", "operator", TaskPhase::claimed}).has_value());
  EXPECT_EQ(load_ledger(*ledger).value().size(), 1u);
}

// On a full disk a write says so in the ledger's sentence and gives back the space its write-ahead
// log had grown to, and a finished task's delete that could not be written is done once there is
// room, before the next read or as the ledger closes, so the row does not come back as "uncertain" at
// the next start.
TEST(DeviceLedger, AFullDiskIsSaidItsLogGivesTheSpaceBackAndAFailedDeleteIsDoneOnceThereIsRoom) {
  test::TempDir dir;
  // Room for the file, its log and its shared memory.
  quorval::test::SmallFilesystem fs(dir.path() / "small", "256k");
  if (!fs.mounted()) GTEST_SKIP() << "mounting a small filesystem needs root";
  const auto path = dir.path() / "small" / kLedgerFileName;
  const auto wal = dir.path() / "small" / (std::string(kLedgerFileName) + "-wal");
  auto ledger = ledger_schema(path, key_of(4)).value();
  ASSERT_TRUE(upsert_ledger_entry(*ledger, "done", "document_ocr", TaskPhase::claimed, "L-1").has_value());
  ASSERT_TRUE(upsert_ledger_entry(*ledger, "running", "operator", TaskPhase::claimed, "L-2").has_value());
  {
    // As in a ledger that has run a while: the file at its size, the log grown by later writes.
    auto g = ledger->lock_ledger().value();
    ASSERT_EQ(sqlite3_exec(g->db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(upsert_ledger_entry(*ledger, "done", "document_ocr", TaskPhase::dispatched, "L-1").has_value());
    ASSERT_TRUE(upsert_ledger_entry(*ledger, "running", "operator", TaskPhase::dispatched, "L-2").has_value());
  }
  ASSERT_GT(std::filesystem::file_size(wal), 0u);

  fs.fill();
  auto claimed = upsert_ledger_entry(*ledger, "new", "printer", TaskPhase::claimed, "L-3");
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error(), kLedgerStorageFull);
  EXPECT_EQ(std::filesystem::file_size(wal), 0u) << "the log keeps no space after a failed write";

  fs.fill();
  auto deleted = delete_ledger_entry(*ledger, "done", "L-1");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), kLedgerStorageFull);

  fs.make_room();
  const std::vector<Sealed> left{{"running", "operator", TaskPhase::dispatched, std::nullopt, "L-2"}};
  EXPECT_EQ(load_ledger(*ledger).value(), left) << "the delete is done before the next read";

  fs.fill();
  ASSERT_FALSE(delete_ledger_entry(*ledger, "running", "L-2"));
  fs.make_room();
  ledger.reset();
  EXPECT_TRUE(load_ledger(*ledger_schema(path, key_of(4)).value()).value().empty())
      << "the delete is done as the ledger closes";
}

TEST(DeviceLedger, FileShowsOnlyTheHashOfTheTaskId) {
  test::TempDir dir;
  auto path = dir.path() / kLedgerFileName;
  auto ledger = ledger_schema(path, key_of(3)).value();
  ASSERT_TRUE(upsert_ledger_entry(*ledger, "secret-task-id", "operator", TaskPhase::claimed).has_value());
  auto g = ledger->lock_ledger().value();
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(g->db, "SELECT id_hash, sealed FROM device_task_ledger", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  std::string id_hash = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  std::string sealed = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
  sqlite3_finalize(st);
  EXPECT_EQ(id_hash.size(), 64u);
  EXPECT_EQ(sealed.find("secret"), std::string::npos);
  EXPECT_EQ(core::open_journal_token(key_of(3), sealed).value(),
            R"({"task_id":"secret-task-id","kind":"operator","phase":"claimed"})");
}

}  // namespace
}  // namespace quorval::worker

namespace quorval::worker {
namespace {

TEST(DeviceLedger, OpensUnderTheJournalKeySoBothShareOneKey) {
  test::TempDir dir;
  auto store = std::make_shared<core::MemoryCredentialStore>();
  auto ledger = open_device_ledger(dir.path() / "app", *store);
  ASSERT_NE(ledger, nullptr);
  EXPECT_EQ(ledger->key(), core::journal_key(*store, dir.path() / "app").value());
  ASSERT_TRUE(upsert_ledger_entry(*ledger, "t", "operator", TaskPhase::claimed).has_value());
  {
    // The journal's durable mode: write-ahead log, full synchronisation.
    auto g = ledger->lock_ledger().value();
    EXPECT_EQ(g->database.query_text("PRAGMA journal_mode").value_or("?"), "wal");
    EXPECT_EQ(g->database.query_text("PRAGMA synchronous").value_or("?"), "2");
  }
  ledger.reset();
  auto reopened = open_device_ledger(dir.path() / "app", *store);
  EXPECT_EQ(load_ledger(*reopened).value().size(), 1u);
  // A stored key that is not 32 bytes opens nothing and is left alone.
  auto broken = std::make_shared<core::MemoryCredentialStore>();
  ASSERT_TRUE(broken->set(core::kJournalKeyService, core::kJournalKeyAccount, "AAAA").has_value());
  core::LogCapture capture("quorval_desktop_lib::worker");
  EXPECT_EQ(open_device_ledger(dir.path() / "other", *broken), nullptr);
  EXPECT_TRUE(capture.contains("device ledger unavailable: "));
}

// Under a wide umask the folder and the file are still private; a file that is a link (or a -wal
// beside it that is one) opens nothing, says so once, and stays as it is.
TEST(DeviceLedger, IsPrivateWhateverTheUmaskAndNeverFollowsALink) {
  struct Case {
    const char* name;
    const char* planted;  // a link planted in the folder before the open, or null
    const char* logged;   // what the one log line says
  };
  // A link where the ledger should be may stand for sealed rows: no key is made for it either.
  for (const auto& c : {Case{"fresh", nullptr, ""},
                        Case{"ledger is a link", kLedgerFileName.data(), "while sealed records exist"},
                        Case{"-wal is a link", "device-ledger.sqlite3-wal", "is a link; it was not followed"}}) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto folder = dir.path() / "app";
    auto target = dir.path() / "theirs";
    std::ofstream(target) << "theirs";
    if (c.planted) {
      std::filesystem::create_directories(folder);
      std::filesystem::create_symlink(target, folder / c.planted);
    }
    auto store = std::make_shared<core::MemoryCredentialStore>();
    const mode_t old = ::umask(022);
    core::LogCapture capture("quorval_desktop_lib::worker");
    auto ledger = open_device_ledger(folder, *store);
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    if (!c.planted) {
      ASSERT_NE(ledger, nullptr);
      ASSERT_TRUE(upsert_ledger_entry(*ledger, "t", "operator", TaskPhase::claimed).has_value());
      ASSERT_EQ(::lstat((folder / kLedgerFileName).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      continue;
    }
    EXPECT_EQ(ledger, nullptr);
    EXPECT_EQ(capture.lines().size(), 1u);
    EXPECT_TRUE(capture.contains(c.logged));
    EXPECT_TRUE(std::filesystem::is_symlink(folder / c.planted));
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "theirs");
  }
}

// A ledger written before files carried a version (its table, version 0) keeps its rows and is taken
// as the first version.
TEST(DeviceLedger, ALedgerFromBeforeVersionsKeepsItsRows) {
  test::TempDir dir;
  auto path = dir.path() / kLedgerFileName;
  {
    auto ledger = ledger_schema(path, key_of(3)).value();
    ASSERT_TRUE(upsert_ledger_entry(*ledger, "task-A", "operator", TaskPhase::claimed).has_value());
    auto g = ledger->lock_ledger().value();
    ASSERT_EQ(sqlite3_exec(g->db, "PRAGMA user_version = 0", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  auto ledger = ledger_schema(path, key_of(3)).value();
  EXPECT_EQ(load_ledger(*ledger).value(), (std::vector<Sealed>{{"task-A", "operator", TaskPhase::claimed}}));
  auto g = ledger->lock_ledger().value();
  EXPECT_EQ(g->database.query_text("PRAGMA user_version").value(), "1");
}

}  // namespace
}  // namespace quorval::worker
