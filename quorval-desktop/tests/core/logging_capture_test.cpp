#include "core/logging_capture.h"

#include <gtest/gtest.h>

#include "core/logging.h"

namespace quorval::core {
namespace {

TEST(LogCapture, RecordsItsTargetAndSubTargetsAtTheirLevelOnly) {
  LogCapture capture("quorval_desktop_lib::worker");
  logger("quorval_desktop_lib::worker")->error("device ledger unreadable: {}", "disk I/O error");
  logger("quorval_desktop_lib::worker::ledger")->warn("device ledger could not be cleared");
  logger("quorval_desktop_lib::worker")->debug("not written at Info");
  logger("quorval_desktop_lib::workerish")->info("another target");
  logger("quorval_desktop_lib::chrome_extension")->info("another area");

  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].target, "quorval_desktop_lib::worker");
  EXPECT_EQ(lines[0].level, spdlog::level::err);
  EXPECT_EQ(lines[0].message, "device ledger unreadable: disk I/O error");
  EXPECT_EQ(lines[1].target, "quorval_desktop_lib::worker::ledger");
  EXPECT_FALSE(capture.contains("not written at Info"));
}

TEST(LogCapture, EmptyTargetSeesEveryLoggerAndStopsWhenDestroyed) {
  auto secret = "qrv1_AB_" + std::string(43, 'z');
  {
    LogCapture all;
    logger("quorval_desktop_lib::oauth")->info("token exchange failed");
    EXPECT_TRUE(all.contains("token exchange failed"));
    EXPECT_FALSE(all.contains(secret));
    all.clear();
    EXPECT_TRUE(all.lines().empty());
  }
  LogCapture later("quorval_desktop_lib::oauth");
  EXPECT_TRUE(later.lines().empty());
}

}  // namespace
}  // namespace quorval::core
