// The outbox of outcome reports the service has not taken: one entry per task and lease, each
// attempt's end touching only the entry it sent, a bounded back-off, one log line per change.

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/logging_capture.h"
#include "worker/report_outbox.h"

namespace quorval::worker {
namespace {

using namespace std::chrono_literals;

Sealed kept(const std::string& task, const std::string& lease, const std::string& reason = "unreachable") {
  return Sealed{task, "document_ocr", TaskPhase::dispatched,
                UndeliveredReport{"complete", R"({"lease_token":")" + lease + R"(","result":{}})", reason}};
}

TEST(ReportOutbox, AnOlderReportsAnswerNeverErasesANewerOneOfTheSameTask) {
  core::ManualClock clock;
  ReportOutbox outbox(clock);
  const auto older = outbox.keep(kept("t-1", "L-1"));
  auto sending = outbox.take_due();
  ASSERT_EQ(sending.size(), 1u);
  EXPECT_EQ(sending[0].lease_token, "L-1");
  // The task ran again under a new lease while the old report was out; its report is kept too.
  const auto newer = outbox.keep(kept("t-1", "L-2"));
  EXPECT_NE(older, newer);
  // The old one is answered 409 (lease lost): settled, and only it goes; its row may go, as the
  // newer lease has a row of its own.
  EXPECT_TRUE(outbox.settled(older));
  EXPECT_TRUE(outbox.holds_task("t-1"));
  auto next = outbox.take_due();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].serial, newer);
  EXPECT_TRUE(outbox.settled(newer));
  EXPECT_TRUE(outbox.empty());
  // An answer for an entry already gone changes nothing.
  EXPECT_FALSE(outbox.settled(older));
}

TEST(ReportOutbox, TheSameTaskAndLeaseKeepsOneEntryAndNothingGoesOutTwiceAtOnce) {
  core::ManualClock clock;
  ReportOutbox outbox(clock);
  outbox.keep(kept("t-1", "L-1"));
  outbox.keep(kept("t-1", "L-1", "server error 503"));
  outbox.keep(kept("t-2", "L-9"));
  EXPECT_EQ(outbox.size(), 2u);
  EXPECT_EQ(outbox.take_due().size(), 2u);
  EXPECT_TRUE(outbox.take_due().empty()) << "entries under way are not due";
  EXPECT_FALSE(outbox.any_due());
}

TEST(ReportOutbox, FailedAttemptsBackOffBoundedAndLogOncePerChange) {
  core::LogCapture log("quorval_desktop_lib::worker");
  core::ManualClock clock;
  ReportOutbox outbox(clock);
  const auto serial = outbox.keep(kept("t-1", "L-1"));
  std::vector<core::Duration> waits;
  for (int attempt = 0; attempt < 9; ++attempt) {
    ASSERT_EQ(outbox.take_due().size(), 1u) << attempt;
    outbox.failed(serial, "server error 503");
    core::Duration waited{};
    while (!outbox.any_due()) {
      clock.advance(1s);
      waited += 1s;
      ASSERT_LE(waited, 5min) << "the back-off is bounded";
    }
    waits.push_back(waited);
  }
  EXPECT_EQ(waits.front(), 5s);
  EXPECT_EQ(waits[1], 10s);
  EXPECT_EQ(waits.back(), 5min);
  std::size_t lines = 0;
  for (const auto& line : log.lines()) lines += line.message.find("task t-1") != std::string::npos;
  // Kept, then one change of reason; not one line per attempt.
  EXPECT_EQ(lines, 2u);

  // A rejected credential holds it until a sign-in, which makes it due at once.
  outbox.hold_for_credential();
  clock.advance(1h);
  EXPECT_FALSE(outbox.any_due());
  outbox.credential_restored();
  EXPECT_TRUE(outbox.any_due());
  EXPECT_EQ(outbox.drop_all().size(), 1u);
  EXPECT_TRUE(outbox.empty());
}

}  // namespace
}  // namespace quorval::worker
