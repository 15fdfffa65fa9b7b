// The SQLite layer under the journal (and the device ledger): transactions that roll back unless
// committed, numbered parameters, statements cached per connection.
#include "core/sqlite.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace quorval::core {
namespace {

namespace fs = std::filesystem;

class SqliteFile : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ =
        std::make_unique<SqliteDatabase>(SqliteDatabase::open(path_, std::chrono::milliseconds(100)).value());
    ASSERT_TRUE(db_->exec("CREATE TABLE t (k TEXT PRIMARY KEY, v INTEGER, n TEXT)"));
  }
  int count() { return std::stoi(db_->query_text("SELECT count(*) FROM t").value()); }
  std::expected<int, SqliteError> insert(std::string_view k, std::int64_t v) {
    auto stmt = db_->prepare("INSERT INTO t (k, v, n) VALUES (?1, ?2, ?3)");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, k); !b) return std::unexpected(b.error());
    if (auto b = stmt->bind(2, v); !b) return std::unexpected(b.error());
    if (auto b = stmt->bind(3, std::monostate{}); !b) return std::unexpected(b.error());
    return stmt->run();
  }

  quorval::testing::TempDir dir_{"qv-sqlite"};
  const fs::path path_ = dir_.path() / "test.sqlite3";
  std::unique_ptr<SqliteDatabase> db_;
};

TEST_F(SqliteFile, TransactionRollsBackUnlessCommitted) {
  {
    auto tx = SqliteTransaction::begin(*db_).value();
    ASSERT_EQ(insert("a", 1).value(), 1);
  }
  EXPECT_EQ(count(), 0);
  {
    auto tx = SqliteTransaction::begin(*db_).value();
    ASSERT_EQ(insert("b", 2).value(), 1);
    ASSERT_TRUE(tx.commit());
  }
  EXPECT_EQ(count(), 1);
}

TEST_F(SqliteFile, BoundTextIsDataNeverSql) {
  const std::string hostile = "x'); DROP TABLE t; --";
  ASSERT_EQ(insert(hostile, 3).value(), 1);
  auto stmt = db_->cached("SELECT v, n FROM t WHERE k = ?1").value();
  ASSERT_TRUE(stmt->bind(1, std::string_view(hostile)));
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->column_int(0), 3);
  EXPECT_FALSE(stmt->column_optional_text(1).has_value());
  // The cached statement comes back reset, so it runs again from the start.
  auto again = db_->cached("SELECT v, n FROM t WHERE k = ?1").value();
  EXPECT_EQ(again, stmt);
  ASSERT_TRUE(again->bind(1, std::string_view(hostile)));
  EXPECT_TRUE(again->step().value());
}

TEST_F(SqliteFile, ConstraintErrorCarriesTheDatabaseText) {
  ASSERT_TRUE(insert("a", 1));
  auto dup = insert("a", 2);
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message.find("UNIQUE"), std::string::npos) << dup.error().message;
  EXPECT_FALSE(db_->prepare("SELEC nonsense"));
}

}  // namespace
}  // namespace quorval::core
