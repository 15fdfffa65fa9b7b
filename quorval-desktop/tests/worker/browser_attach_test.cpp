// A browser task from the worker's side: admission, the connect, the service's answer, the session
// while it runs and the clean-up at its end, with the program's connect played by the test.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "support/async_runner.h"
#include "support/eventually.h"
#include "worker/browser_attach.h"
#include "worker/worker.h"
#include "worker_fixtures.h"

namespace quorval::worker {
namespace {

using namespace std::chrono_literals;
using test::RecordingHost;

const std::string kRelayPath = "/api/v1/harness/sessions/s-1/chrome/relay";

using quorval::testing::eventually;

AttachExtension attach_frame(std::string session_id, std::optional<std::string> mode = std::nullopt) {
  AttachExtension frame;
  frame.session_id = session_id;
  frame.run_id = "r-" + session_id;
  frame.ticket = "ticket-secret-0123456789";
  frame.path = "/api/v1/harness/sessions/" + session_id + "/chrome/relay";
  frame.origins = {"https://ehr.example"};
  frame.mode = std::move(mode);
  frame.owner = Owner{"b-1", "Riley"};
  return frame;
}

// The program's connect: records each task and answers what the test queued, a session handle by
// default.
struct ScriptedConnect {
  std::mutex mutex;
  std::vector<BrowserTask> tasks;
  std::deque<std::expected<BrowserSessionHandle, BrowserTaskError>> answers;
  std::vector<BrowserSessionHandle> handed_out;
  // Runs while the connect is under way, before it answers.
  std::function<void()> while_connecting;

  BrowserConnect connect() {
    return [this](BrowserTask task)
               -> boost::asio::awaitable<std::expected<BrowserSessionHandle, BrowserTaskError>> {
      if (while_connecting) while_connecting();
      std::lock_guard lock(mutex);
      tasks.push_back(std::move(task));
      std::expected<BrowserSessionHandle, BrowserTaskError> answer =
          BrowserSessionHandle{core::StatusValue(0), core::StatusValue()};
      if (!answers.empty()) {
        answer = std::move(answers.front());
        answers.pop_front();
      }
      if (answer) handed_out.push_back(*answer);
      co_return answer;
    };
  }
};

struct AttachFixture {
  quorval::test::AsyncRunner runner{2};
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  std::shared_ptr<Worker> worker;
  ScriptedConnect program;

  AttachFixture() {
    WorkerConfig config;
    config.clock = clock;
    config.executor = runner.executor();
    worker = Worker::new_worker(host, std::move(config));
    auto g = worker->lock_worker();
    g->credential = std::make_shared<const DeviceCredential>(test::test_credential());
    g->advertised.insert(std::string(kCapBrowserExtension));
  }
  std::future<void> attach(AttachExtension frame) {
    return runner.start(attach_extension_relay(worker, std::move(frame), program.connect(),
                                               [](std::uint8_t r) { return "reason-" + std::to_string(r); }));
  }
  std::vector<ClientFrame> frames_until(std::size_t n) {
    std::vector<ClientFrame> all;
    eventually([&] {
      for (auto& f : worker->take_client_frames()) all.push_back(std::move(f));
      return all.size() >= n;
    });
    return all;
  }
  std::vector<WorkerEvent> events() {
    std::lock_guard lock(host->mutex);
    return host->events;
  }
};

TEST(BrowserAttach, AConnectedSessionIsReportedFollowedAndCleanedUpAtItsEnd) {
  AttachFixture f;
  auto done = f.attach(attach_frame("s-1"));
  auto frames = f.frames_until(1);
  ASSERT_EQ(frames, (std::vector<ClientFrame>{client::AttachResult{"s-1", "r-s-1", true, std::nullopt}}));
  {
    std::lock_guard lock(f.program.mutex);
    ASSERT_EQ(f.program.tasks.size(), 1u);
    const BrowserTask& task = f.program.tasks[0];
    EXPECT_EQ(task.relay_url, "wss://quorval.ai" + kRelayPath);
    EXPECT_EQ(task.ticket, "ticket-secret-0123456789");
    EXPECT_TRUE(task.background);  // no mode: a bot's session in the background
  }
  // While it runs, the status shows it and a second background attach finds the browser taken.
  EXPECT_TRUE(eventually([&] {
    auto s = f.worker->worker_status_snapshot();
    return s.running.size() == 1 && s.running[0].kind == "browser" && s.running[0].bot_name == "Riley";
  }));
  auto second = f.attach(attach_frame("s-2"));
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.frames_until(1),
            (std::vector<ClientFrame>{client::AttachResult{"s-2", "r-s-2", false, "busy"}}));

  // The relay ends with its reason: the session leaves the status and the browser is free again.
  core::StatusValue end_reason;
  {
    std::lock_guard lock(f.program.mutex);
    end_reason = f.program.handed_out[0].end_reason;
  }
  core::watch_set_once(end_reason, 3);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.worker->worker_status_snapshot().running.empty());
  EXPECT_FALSE(f.worker->lock_worker()->browser);
  auto events = f.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front(), WorkerEvent(event::TaskStarted{"s-1", "browser", "Riley"}));
  EXPECT_EQ(events.back(), WorkerEvent(event::TaskFinished{"s-1", "browser", "Riley", "reason-3"}));
}

// A session that ends while a write is out at the extension (its reply never came back) reports that
// write uncertain, whatever ended it; one whose writes were all answered reports its end reason.
TEST(BrowserAttach, ASessionEndingWithAWriteOutReportsItUncertain) {
  struct Case {
    std::uint8_t reason;
    bool write_out;
    std::string outcome;
  };
  const Case cases[] = {
      {2, true, "uncertain"},    // the extension went away mid-write
      {3, true, "uncertain"},    // stopped mid-write
      {1, true, "uncertain"},    // the relay dropped mid-write
      {2, false, "reason-2"},    // lost between commands
      {4, false, "reason-4"},    // yielded after the reply went back
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.reason) + (c.write_out ? " with a write out" : ""));
    AttachFixture f;
    auto done = f.attach(attach_frame("s-1"));
    ASSERT_EQ(f.frames_until(1).size(), 1u);
    BrowserSessionHandle session;
    {
      std::lock_guard lock(f.program.mutex);
      session = f.program.handed_out[0];
    }
    // The pump's order: the flag as the session left it, then its end reason, its last act.
    session.in_flight_write->store(c.write_out);
    core::watch_set_once(session.end_reason, c.reason);
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    auto events = f.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), WorkerEvent(event::TaskFinished{"s-1", "browser", "Riley", c.outcome}));
  }
}

TEST(BrowserAttach, AnInteractiveSessionAsksTheBackgroundOneToGiveWay) {
  AttachFixture f;
  auto background = f.attach(attach_frame("s-1"));
  ASSERT_EQ(f.frames_until(1).size(), 1u);
  core::StatusValue bg_run_state;
  {
    std::lock_guard lock(f.program.mutex);
    bg_run_state = f.program.handed_out[0].run_state;
  }
  auto interactive = f.attach(attach_frame("s-9", "interactive"));
  EXPECT_EQ(f.frames_until(1),
            (std::vector<ClientFrame>{client::AttachResult{"s-9", "r-s-9", true, std::nullopt}}));
  EXPECT_EQ(bg_run_state.get(), 1);  // asked to yield
  {
    std::lock_guard lock(f.program.mutex);
    EXPECT_FALSE(f.program.tasks.back().background);
  }
  // The background session ending later does not free the browser the interactive one holds.
  std::vector<BrowserSessionHandle> handles;
  {
    std::lock_guard lock(f.program.mutex);
    handles = f.program.handed_out;
  }
  core::watch_set_once(handles[0].end_reason, 1);
  ASSERT_EQ(background.wait_for(5s), std::future_status::ready);
  auto held = f.worker->lock_worker()->browser;
  ASSERT_TRUE(held);
  EXPECT_EQ(held->session_id, "s-9");
  core::watch_set_once(handles[1].end_reason, 1);
  ASSERT_EQ(interactive.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(f.worker->lock_worker()->browser);
}

TEST(BrowserAttach, AFailedConnectGivesTheBrowserBackAndTellsTheServiceWhy) {
  const std::pair<BrowserErrorKind, const char*> cases[] = {
      {BrowserErrorKind::needs_chrome, "needs_chrome"},
      {BrowserErrorKind::busy, "busy"},
      {BrowserErrorKind::refused, "refused"},
      {BrowserErrorKind::failed, "failed"},
  };
  for (const auto& [kind, word] : cases) {
    AttachFixture f;
    f.program.answers.push_back(std::unexpected(BrowserTaskError{"Chrome is busy", kind}));
    auto done = f.attach(attach_frame("s-1"));
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.frames_until(1),
              (std::vector<ClientFrame>{client::AttachResult{"s-1", "r-s-1", false, word}}))
        << word;
    EXPECT_FALSE(f.worker->lock_worker()->browser) << word;
    EXPECT_TRUE(f.events().empty()) << word;
  }
}

TEST(BrowserAttach, AnUnsafeSessionIdIsRefusedBeforeTheProgramIsAsked) {
  AttachFixture f;
  auto frame = attach_frame("s-1");
  frame.session_id = "../s-1";
  auto done = f.attach(frame);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.frames_until(1),
            (std::vector<ClientFrame>{client::AttachResult{"../s-1", "r-s-1", false, "refused"}}));
  std::lock_guard lock(f.program.mutex);
  EXPECT_TRUE(f.program.tasks.empty());
}

TEST(BrowserAttach, AMalformedInteractiveAttachLeavesTheBackgroundSessionRunning) {
  struct Case {
    const char* name;
    std::function<void(AttachExtension&)> spoil;
  };
  const std::vector<Case> cases = {
      {"session id with a slash", [](AttachExtension& a) { a.session_id = "../s-9"; }},
      {"session id of 65 characters", [](AttachExtension& a) { a.session_id = std::string(65, 's'); }},
      {"relay path outside the service", [](AttachExtension& a) { a.path = "//evil.example/relay"; }},
  };
  for (const auto& c : cases) {
    AttachFixture f;
    auto background = f.attach(attach_frame("s-1"));
    ASSERT_EQ(f.frames_until(1).size(), 1u) << c.name;
    core::StatusValue bg_run_state;
    core::StatusValue bg_end;
    {
      std::lock_guard lock(f.program.mutex);
      bg_run_state = f.program.handed_out[0].run_state;
      bg_end = f.program.handed_out[0].end_reason;
    }
    auto frame = attach_frame("s-9", "interactive");
    c.spoil(frame);
    auto done = f.attach(frame);
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << c.name;
    EXPECT_EQ(f.frames_until(1),
              (std::vector<ClientFrame>{client::AttachResult{frame.session_id, "r-s-9", false, "refused"}}))
        << c.name;
    // Nothing was asked of the running session, and it still holds the browser.
    EXPECT_EQ(bg_run_state.get(), 0) << c.name;
    auto held = f.worker->lock_worker()->browser;
    ASSERT_TRUE(held) << c.name;
    EXPECT_EQ(held->session_id, "s-1") << c.name;
    {
      std::lock_guard lock(f.program.mutex);
      EXPECT_EQ(f.program.tasks.size(), 1u) << c.name;
    }
    core::watch_set_once(bg_end, 0);
    ASSERT_EQ(background.wait_for(5s), std::future_status::ready) << c.name;
  }
}

// A stop that lands at any step of an attach stops that session: the service hears that it failed,
// nothing is registered or shown as running, and the browser is free again.
TEST(BrowserAttach, AStopAtAnyStepOfTheAttachStopsThatSessionAndTheServiceHearsFailure) {
  struct Case {
    const char* name;
    std::optional<CommitPoint> point;  // none: the stop lands while the program connects
    bool connected;                    // a session was handed out, which must then be stopped
  };
  const Case cases[] = {
      {"admission", CommitPoint::admission, false},
      {"connect", std::nullopt, true},
      {"registration", CommitPoint::registration, true},
      {"report", CommitPoint::report, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttachFixture f;
    auto& stop = f.worker->stop_switch();
    std::atomic<bool> tripped{false};
    auto trip = [&] {
      if (!tripped.exchange(true)) stop.halt(StopSource::desktop);
    };
    if (c.point) {
      stop.observe_commit_points([&, at = *c.point](CommitPoint p) {
        if (p == at) trip();
      });
    } else {
      f.program.while_connecting = trip;
    }
    auto done = f.attach(attach_frame("s-1"));
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(tripped.load());
    EXPECT_EQ(f.frames_until(1),
              (std::vector<ClientFrame>{client::AttachResult{"s-1", "r-s-1", false, "paused"}}));
    {
      std::lock_guard lock(f.program.mutex);
      ASSERT_EQ(f.program.handed_out.size(), c.connected ? 1u : 0u);
      if (c.connected) {
        EXPECT_EQ(f.program.handed_out[0].run_state.get(), 2) << "the session is stopped";
      }
    }
    auto g = f.worker->lock_worker();
    EXPECT_TRUE(g->relay_sessions.empty());
    EXPECT_FALSE(g->browser);
    EXPECT_TRUE(f.events().empty()) << "no task_started for a session that never ran";
  }
}

// An interactive attach waits for the background session it takes over; the stop that ends the
// background session must not let the interactive one in.
TEST(BrowserAttach, AStopThatEndsTheBackgroundSessionDoesNotLetTheInteractiveOneIn) {
  AttachFixture f;
  auto background = f.attach(attach_frame("s-1"));
  ASSERT_EQ(f.frames_until(1).size(), 1u);
  BrowserSessionHandle bg;
  {
    std::lock_guard lock(f.program.mutex);
    bg = f.program.handed_out[0];
  }
  // The program's connect for the interactive session returns once the background one was stopped.
  f.program.while_connecting = [&] {
    f.worker->stop_switch().halt(StopSource::tray);
    core::watch_set_once(bg.end_reason, 1);
  };
  auto interactive = f.attach(attach_frame("s-9", "interactive"));
  ASSERT_EQ(interactive.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(background.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(bg.run_state.get(), 2);
  EXPECT_EQ(f.frames_until(1),
            (std::vector<ClientFrame>{client::AttachResult{"s-9", "r-s-9", false, "paused"}}));
  {
    std::lock_guard lock(f.program.mutex);
    ASSERT_EQ(f.program.handed_out.size(), 2u);
    EXPECT_EQ(f.program.handed_out[1].run_state.get(), 2);
  }
  auto g = f.worker->lock_worker();
  EXPECT_TRUE(g->relay_sessions.empty());
  EXPECT_FALSE(g->browser);
}

// A stop followed at once by a resume still refuses an attach admitted before the stop: the epoch,
// not the pause flag, decides.
TEST(BrowserAttach, AResumeRightAfterAStopDoesNotLetAnEarlierAttachIn) {
  AttachFixture f;
  f.program.while_connecting = [&] {
    f.worker->stop_switch().halt(StopSource::server);
    (void)f.worker->set_paused(false);
  };
  auto done = f.attach(attach_frame("s-1"));
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.frames_until(1),
            (std::vector<ClientFrame>{client::AttachResult{"s-1", "r-s-1", false, "paused"}}));
  EXPECT_TRUE(f.worker->lock_worker()->relay_sessions.empty());
}

}  // namespace
}  // namespace quorval::worker
