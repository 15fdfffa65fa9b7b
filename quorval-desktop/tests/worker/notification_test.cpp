// Device notifications: how a service message is cleaned and cut, which routes are kept, and the
// 30-second repeat window per message source, on a clock the test moves.

#include <gtest/gtest.h>

#include "worker/device_notifications.h"
#include "worker_fixtures.h"

namespace quorval::worker {
namespace {

using namespace std::chrono_literals;

TEST(NotificationText, WhiteSpaceCollapsesAndLongTextEndsInAnEllipsis) {
  struct Case {
    std::string text;
    std::size_t n;
    std::optional<std::string> want;
  };
  const std::string a80(80, 'a');
  const std::vector<Case> cases = {
      {"  Lab\tresults\n\nready  ", 80, "Lab results ready"},
      {"a\u00a0\u3000b", 80, "a b"},  // no-break and ideographic spaces are white space too
      {" \t\n ", 80, std::nullopt},
      {"", 80, std::nullopt},
      {a80, 80, a80},
      {a80 + "b", 80, std::string(79, 'a') + "\u2026"},
      {std::string(79, 'a') + "\u00e9\u00e9", 80, std::string(79, 'a') + "\u2026"},
      {"\u00e9\u00e9\u00e9", 2, "\u00e9\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(collapse_and_cut(c.text, c.n), c.want) << c.text;
}

TEST(NotificationText, TheBodyNeedsDetailsAndVisibleCharacters) {
  auto with = format_notification("T", "line one\nline\ttwo", std::nullopt, true);
  EXPECT_EQ(with->body, "line one line two");
  EXPECT_EQ(format_notification("T", "   ", std::nullopt, true)->body, "Open Quorval to see the details.");
  EXPECT_EQ(format_notification("T", "secret", std::nullopt, false)->body,
            "Open Quorval to see the details.");
  auto long_body = format_notification("T", std::string(241, 'b'), std::nullopt, true)->body;
  EXPECT_EQ(long_body, std::string(239, 'b') + "\u2026");
  EXPECT_FALSE(format_notification(" \n ", "body", "/x", true).has_value());
}

TEST(NotificationRoute, OnlyPlainInAppPathsAreKept) {
  struct Case {
    std::string route;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"/", true},
      {"/inbox?id=3#top", true},
      {"/" + std::string(199, 'a'), true},
      {"/" + std::string(200, 'a'), false},
      {"//evil.example", false},
      {"/a b", false},
      {"/a\\b", false},
      {"/caf\u00e9", false},
      {"inbox", false},
      {"", false},
      {"/tab\there", false},
      {"/~ok", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_kept_route(c.route), c.kept) << c.route;
    EXPECT_EQ(format_notification("T", "", c.route, true)->route.has_value(), c.kept) << c.route;
  }
}

struct NotifyFixture {
  NotifyFixture() {
    WorkerConfig config;
    config.clock = clock;
    worker = Worker::new_worker(host, std::move(config));
  }
  std::size_t events() {
    std::lock_guard lock(host->mutex);
    return host->events.size();
  }
  std::vector<Notice> notices() {
    std::lock_guard lock(host->mutex);
    return host->notices;
  }
  std::shared_ptr<test::RecordingHost> host = std::make_shared<test::RecordingHost>();
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  std::shared_ptr<Worker> worker;
};

TEST(NotificationRepeat, OneNoticePerSourceWithinThirtySecondsWhileEveryEventPasses) {
  NotifyFixture f;
  f.worker->apply_server_frame(NotifyFrame{"First", "b", "/a", "bot-1"});
  f.clock->advance(29s);
  // Same bot, other title and route: held back, and its time is not refreshed.
  f.worker->apply_server_frame(NotifyFrame{"Second", "b", "/b", "bot-1"});
  EXPECT_EQ(f.notices().size(), 1u);
  f.clock->advance(1s);
  f.worker->apply_server_frame(NotifyFrame{"Third", "b", "/a", "bot-1"});
  EXPECT_EQ(f.events(), 3u);
  auto shown = f.notices();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].title, "Third");
}

TEST(NotificationRepeat, WithoutABotTheRouteAndThenTheTitleAreTheSource) {
  NotifyFixture f;
  f.worker->apply_server_frame(NotifyFrame{"A", "", "/inbox", std::nullopt});
  f.worker->apply_server_frame(NotifyFrame{"B", "", "/inbox", std::nullopt});  // same route
  f.worker->apply_server_frame(NotifyFrame{"A", "", std::nullopt, std::nullopt});
  f.worker->apply_server_frame(NotifyFrame{"A", "", std::nullopt, std::nullopt});  // same title
  f.worker->apply_server_frame(NotifyFrame{"A", "", std::nullopt, "bot-9"});
  EXPECT_EQ(f.events(), 5u);
  EXPECT_EQ(f.notices().size(), 3u);
}

TEST(NotificationRepeat, PreferencesDecideWhetherAndWhatIsShown) {
  NotifyFixture f;
  f.worker->lock_worker()->settings.preferences.notification_details = true;
  f.worker->apply_server_frame(NotifyFrame{"T", "the\nbody", std::nullopt, "b1"});
  ASSERT_EQ(f.notices().size(), 1u);
  EXPECT_EQ(f.notices()[0].body, "the body");
  f.worker->lock_worker()->settings.preferences.notifications = false;
  f.worker->apply_server_frame(NotifyFrame{"T", "x", std::nullopt, "b2"});
  EXPECT_EQ(f.notices().size(), 1u);
  EXPECT_EQ(f.events(), 2u);
  // Nothing was taken into the table while notifications were off.
  EXPECT_EQ(f.worker->lock_worker()->notice_times.size(), 1u);
}

TEST(NotificationRepeat, TheTableForgetsOnlyEntriesOfThirtyWholeSecondsOrMore) {
  std::map<std::string, core::MonoTime> table;
  core::MonoTime t0{};
  EXPECT_TRUE(map_entry_by_name(table, "k", t0));
  EXPECT_FALSE(map_entry_by_name(table, "k", t0 + 29999ms));
  EXPECT_TRUE(map_entry_by_name(table, "other", t0 + 29999ms));
  EXPECT_TRUE(map_entry_by_name(table, "k", t0 + 30s));
  EXPECT_EQ(table.size(), 2u);
}

}  // namespace
}  // namespace quorval::worker
