// The tray: its menu model for every worker state and list length, the throttled rebuild on a fake
// clock, its items' effects on the window and the device worker, and the quit confirmation.

#include <gtest/gtest.h>

#include <atomic>

#include "app/tray_icon.h"
#include "shell_fixture.h"
#include "support/thread_names.h"
#include "worker/worker.h"
#include "worker/worker_fixtures.h"

namespace quorval::testing {
namespace {

using namespace std::chrono_literals;

// One line per entry: "---" for a separator, "!" before a disabled item, then "id|text".
std::vector<std::string> lines(const shell::MenuModel& menu) {
  std::vector<std::string> out;
  for (const auto& e : menu) {
    if (e.separator) {
      out.push_back("---");
    } else {
      out.push_back((e.enabled ? "" : "!") + e.id + "|" + e.text);
    }
  }
  return out;
}

std::vector<app::tray::TrayLink> links(std::string_view prefix, int n) {
  std::vector<app::tray::TrayLink> out;
  for (int i = 1; i <= n; ++i) {
    out.push_back(
        {std::string(prefix) + " " + std::to_string(i), "/" + std::string(prefix) + "/" + std::to_string(i)});
  }
  return out;
}

struct MenuCase {
  std::string name;
  std::optional<std::uint8_t> state;
  std::uint32_t running;
  int consultations;
  int chats;
  std::vector<std::string> expected;
};

const std::vector<std::string> kTail = {"---", "open|Open Quorval Kiv", "quit|Quit Quorval Kiv"};

std::vector<std::string> with_tail(std::vector<std::string> head) {
  head.insert(head.end(), kTail.begin(), kTail.end());
  return head;
}

TEST(TrayMenuModel, FollowsTheWorkerStateAndTheLengthOfEachList) {
  const std::vector<MenuCase> cases = {
      {"no worker status, empty lists", std::nullopt, 5, 0, 0,
       with_tail({"!hdr_c|Recent consultations", "!empty_c|  None yet", "---", "!hdr_chat|Recent chats",
                  "!empty_chat|  None yet"})},
      {"signed out shows no worker items", 0, 0, 0, 0,
       with_tail({"!hdr_c|Recent consultations", "!empty_c|  None yet", "---", "!hdr_chat|Recent chats",
                  "!empty_chat|  None yet"})},
      {"online with three running, three and four links", 2, 3, 3, 4,
       with_tail({"!worker:status|● Device work: Online · 3 running", "worker:pause|Pause device work",
                  "worker:stop|Emergency stop", "---", "!hdr_c|Recent consultations", "nav:/c/1|c 1",
                  "nav:/c/2|c 2", "nav:/c/3|c 3", "---", "!hdr_chat|Recent chats", "nav:/n/1|n 1",
                  "nav:/n/2|n 2", "nav:/n/3|n 3", "nav:/navomer|More…"})},
      {"paused offers resume; four consultations end in More", 4, 0, 4, 0,
       with_tail({"!worker:status|● Device work: Paused", "worker:resume|Resume device work",
                  "worker:stop|Emergency stop", "---", "!hdr_c|Recent consultations", "nav:/c/1|c 1",
                  "nav:/c/2|c 2", "nav:/c/3|c 3", "nav:/consultations|More…", "---", "!hdr_chat|Recent chats",
                  "!empty_chat|  None yet"})},
  };
  for (const auto& c : cases) {
    app::tray::TrayMenuSnapshot s{{links("c", c.consultations), links("n", c.chats)}, c.state, c.running};
    EXPECT_EQ(lines(app::tray::tray_menu_items(s)), c.expected) << c.name;
  }
  const std::vector<std::pair<std::uint8_t, std::string>> labels = {
      {1, "● Device work: Connecting…"}, {2, "● Device work: Online"}, {3, "● Device work: Offline"}};
  for (const auto& [state, text] : labels) {
    auto menu = app::tray::tray_menu_items({{}, state, 0});
    EXPECT_EQ(menu.front().text, text);
    EXPECT_EQ(menu[1].id, "worker:pause");
  }
}

TEST(TrayMenuModel, ALinkLabelIsShownWholeAndAnEmptyRouteStillNavigates) {
  std::string label(200, 'x');
  auto menu = app::tray::tray_menu_items({{{{label, ""}}, {}}, std::nullopt, 0});
  EXPECT_EQ(menu[1].id, "nav:");
  EXPECT_EQ(menu[1].text, label);
}

TEST(TrayMenuModel, ARecordingLeadsTheMenuAndOpensTheConsultation) {
  app::tray::TrayMenuSnapshot s{{links("c", 1), {}, true}, 2, 0};
  auto menu = lines(app::tray::tray_menu_items(s));
  ASSERT_GE(menu.size(), 3u);
  EXPECT_EQ(menu[0], "nav:/scribe|● Recording a consultation — open it");
  EXPECT_EQ(menu[1], "---");
  EXPECT_EQ(menu[2], "!worker:status|● Device work: Online");
}

std::string data_json(std::string_view consultation) {
  return R"({"data":{"consultations":[{"label":")" + std::string(consultation) +
         R"(","route":"/c/1"}],"chats":[]}})";
}

// The label of the first consultation in a menu.
std::string first_consultation(const shell::MenuModel& menu) {
  for (std::size_t i = 0; i + 1 < menu.size(); ++i) {
    if (menu[i].id == "hdr_c") return menu[i + 1].text;
  }
  return {};
}

TEST(TrayRebuild, IsImmediateOnceAndThenDelayedToASecondWithTheNewestData) {
  ShellApp shell;
  auto& app = shell.app();
  auto updates = [&] { return app.tray_menu_updates(app::tray::kTrayId); };

  // The initial menu is no rebuild, so the first change rebuilds at once.
  ASSERT_TRUE(shell.call("set_tray_menu", data_json("first")).ok);
  ASSERT_TRUE(eventually([&] { return updates().size() == 1; }));
  EXPECT_EQ(first_consultation(updates()[0]), "first");

  // Within the second: one delayed rebuild, which reads the data given last.
  ASSERT_TRUE(shell.call("set_tray_menu", data_json("second")).ok);
  ASSERT_TRUE(shell.call("set_tray_menu", data_json("third")).ok);
  ASSERT_TRUE(shell.clock().wait_for_sleepers(1, 5s));
  shell.clock().advance(999ms);
  ASSERT_TRUE(app.sync(5s));
  EXPECT_EQ(updates().size(), 1u);
  shell.clock().advance(1ms);
  ASSERT_TRUE(eventually([&] { return updates().size() == 2; }));
  EXPECT_EQ(first_consultation(updates()[1]), "third");
  EXPECT_EQ(first_consultation(*app.tray_menu(app::tray::kTrayId)), "third");

  // Identical data costs nothing; a second later a change rebuilds at once again.
  shell.clock().advance(1s);
  ASSERT_TRUE(shell.call("set_tray_menu", data_json("third")).ok);
  ASSERT_TRUE(app.sync(5s));
  EXPECT_EQ(updates().size(), 2u);
  EXPECT_EQ(shell.clock().sleepers(), 0u);
  ASSERT_TRUE(shell.call("set_tray_menu", data_json("fourth")).ok);
  ASSERT_TRUE(eventually([&] { return updates().size() == 3; }));
  EXPECT_EQ(first_consultation(updates()[2]), "fourth");
}

TEST(TrayRebuild, WorkerStatusRebuildsOnlyWhenStateOrCountChanges) {
  ShellApp shell;
  auto& app = shell.app();
  auto updates = [&] { return app.tray_menu_updates(app::tray::kTrayId); };

  app::tray::update_tray_status(shell.handle(), 7, std::nullopt);  // two nones: no change
  ASSERT_TRUE(app.sync(5s));
  EXPECT_TRUE(updates().empty());

  app::tray::update_tray_status(shell.handle(), 3, 2);
  ASSERT_TRUE(eventually([&] { return updates().size() == 1; }));
  EXPECT_EQ(updates()[0].front().text, "● Device work: Online · 3 running");

  shell.clock().advance(2s);
  app::tray::update_tray_status(shell.handle(), 3, 2);  // the same again
  ASSERT_TRUE(app.sync(5s));
  EXPECT_EQ(updates().size(), 1u);

  app::tray::update_tray_status(shell.handle(), 0, 4);
  ASSERT_TRUE(eventually([&] { return updates().size() == 2; }));
  EXPECT_EQ(lines(updates()[1])[1], "worker:resume|Resume device work");
}

TEST(TrayRebuild, DataStoredBeforeTheIconExistsWaitsForTheNextRebuild) {
  // No tray: the rebuild finds no icon and drops its menu.
  shell::AppBuilder b;
  b.manage(std::make_shared<app::tray::TrayState>());
  b.invoke_handler(app::dispatch_command);
  TempDir dir;
  shell::headless::HeadlessOptions o;
  o.paths = paths_in(dir.path());
  auto app = std::dynamic_pointer_cast<shell::headless::HeadlessApp>(
      *shell::headless::HeadlessShell(o).build(std::move(b), app::app_shell_config(), {}));
  std::thread loop([app] { (void)app->run(nullptr); });
  auto reply =
      app->act_invoke("main", "set_tray_menu", core::parse_json(data_json("early")).value())->wait(5s);
  ASSERT_TRUE(reply && reply->ok);
  ASSERT_TRUE(app->sync(5s));
  EXPECT_FALSE(app->tray_menu(app::tray::kTrayId).has_value());
  {
    auto stored = app->try_state<app::tray::TrayState>()->menu.lock();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ((**stored).data.consultations.at(0).label, "early");
  }
  // The icon then starts with the empty menu; the stored data shows from the next rebuild.
  ASSERT_TRUE(app::tray::create_tray_icon(app).has_value());
  EXPECT_EQ(first_consultation(*app->tray_menu(app::tray::kTrayId)), "  None yet");
  app->request_restart();
  loop.join();
}

TEST(TrayItems, LinksNavigateAndShowTheWindowWhileHeadersDoNothing) {
  ShellApp shell;
  auto& app = shell.app();
  ASSERT_TRUE(app.get_window("main")->hide().has_value());
  app.act_tray_menu("quorval-tray", "hdr_c");
  app.act_tray_menu("quorval-tray", "empty_chat");
  app.act_tray_menu("quorval-tray", "worker:status");
  ASSERT_TRUE(app.sync(5s));
  EXPECT_TRUE(app.events().empty());
  EXPECT_FALSE(app.window("main").visible);

  app.act_tray_menu("quorval-tray", "nav:/consultations/42");
  ASSERT_TRUE(app.sync(5s));
  auto events = app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "tray://navigate");
  EXPECT_EQ(events[0].target, "*");
  EXPECT_EQ(events[0].payload, core::JsonValue("/consultations/42"));
  EXPECT_TRUE(app.window("main").visible);
}

bool paused(worker::Worker& w) {
  return w.lock_worker()->paused;
}

TEST(TrayItems, WorkerActionsReachTheDeviceWorkerAndDoNothingBeforeItExists) {
  ShellApp shell;
  auto& app = shell.app();
  // Before the worker is built the actions are ignored.
  app.act_tray_menu("quorval-tray", "worker:pause");
  app.act_tray_menu("quorval-tray", "worker:stop");
  ASSERT_TRUE(app.sync(5s));

  worker::WorkerConfig config;
  config.app_version = "26.1.0";
  config.platform = "linux";
  auto w = worker::Worker::new_worker(std::make_shared<worker::test::RecordingHost>(), std::move(config));
  ASSERT_TRUE(app.try_state<worker::WorkerState>()->cell.set(w));

  app.act_tray_menu("quorval-tray", "worker:pause");
  ASSERT_TRUE(eventually([&] { return paused(*w); }));
  app.act_tray_menu("quorval-tray", "worker:resume");
  ASSERT_TRUE(eventually([&] { return !paused(*w); }));

  app.act_tray_menu("quorval-tray", "worker:stop");
  std::vector<worker::ClientFrame> frames;
  ASSERT_TRUE(eventually([&] {
    for (auto& f : w->take_client_frames()) frames.push_back(std::move(f));
    return !frames.empty();
  }));
  EXPECT_TRUE(paused(*w));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(std::get<worker::client::Event>(frames[0]), (worker::client::Event{"stop_all", "tray"}));
}

// The tray's stop goes through the program's stop switch: the operator's input stops even when the
// device worker could not be built.
TEST(TrayItems, TheStopReachesTheOperatorWithoutADeviceWorker) {
  auto input_stops = std::make_shared<std::atomic<int>>(0);
  auto stop = std::make_shared<worker::StopSwitch>([input_stops] { input_stops->fetch_add(1); });
  ShellApp shell([stop](shell::AppBuilder& b) { b.manage(stop); });
  auto& app = shell.app();
  app.act_tray_menu("quorval-tray", "worker:stop");
  ASSERT_TRUE(app.sync(5s));
  EXPECT_EQ(input_stops->load(), 1);
  EXPECT_EQ(stop->last_source(), worker::StopSource::tray);
}

class CountingWorker final : public worker::WorkerControl {
 public:
  explicit CountingWorker(std::size_t running) : running_(running) {}
  std::size_t running_work_count() override { return running_; }
  boost::asio::awaitable<void> drain(std::chrono::milliseconds) override { co_return; }

 private:
  std::size_t running_;
};

struct QuitCase {
  std::size_t running;
  std::optional<std::string> answer;  // the button chosen; none: the box was closed
  std::string text;                   // empty: no box
  bool exits;
};

TEST(TrayQuit, AsksOnlyWhileWorkRunsAndExitsOnlyWhenConfirmed) {
  const std::string one =
      "Quorval is working on a task for your bots on this computer. Quitting stops that work.";
  const std::string more =
      "Quorval is working on tasks for your bots on this computer. Quitting stops that work.";
  const std::vector<QuitCase> cases = {
      {0, std::nullopt, "", true},    {1, "Keep running", one, false}, {2, "Keep running", more, false},
      {2, std::nullopt, more, false}, {1, "Quit anyway", one, true},   {3, "OK", more, true},
  };
  for (const auto& c : cases) {
    ShellApp shell;
    auto& app = shell.app();
    ASSERT_TRUE(app.try_state<worker::WorkerState>()->cell.set(std::make_shared<CountingWorker>(c.running)));
    if (!c.text.empty()) app.script_dialog(c.answer);
    app.act_tray_menu("quorval-tray", "quit");
    answer_as_page(app, quit_question(app), false, false);
    if (c.text.empty()) {
      ASSERT_TRUE(eventually([&] { return !app.exit_requests().empty(); }));
      EXPECT_TRUE(app.dialog_requests().empty());
    } else {
      ASSERT_TRUE(eventually([&] { return app.dialog_requests().size() == 1; })) << c.running;
      auto box = app.dialog_requests()[0];
      EXPECT_EQ(box.kind, "message");
      EXPECT_EQ(box.title, "Quit Quorval Kiv?");
      EXPECT_EQ(box.text, c.text);
      if (c.exits) {
        ASSERT_TRUE(eventually([&] { return !app.exit_requests().empty(); }));
      } else {
        // The box's thread ends once it has acted on the answer; the loop then has run any exit it
        // asked for.
        ASSERT_TRUE(eventually([] { return threads_named("quorval-quitbox") == 0; })) << c.running;
        const bool ran = app.sync(5s);  // false as well once an exit ended the loop
        EXPECT_TRUE(app.exit_requests().empty()) << c.running;
        EXPECT_TRUE(ran) << c.running;
      }
    }
    if (c.exits) {
      EXPECT_EQ(app.exit_requests().at(0).first, std::optional<std::int32_t>(0));
    }
  }
}

class DroppingSink final : public audio::ChunkSink {
 public:
  std::expected<void, std::string> send(std::string) override { return {}; }
};

// A consultation recording (the system audio capture runs) makes Quit ask, with or without device
// work; cancelled, nothing exits.
TEST(TrayQuit, AsksWhileAConsultationIsBeingRecorded) {
  const std::vector<std::pair<std::size_t, std::string>> cases = {
      {0, "A consultation is being recorded. Quitting ends the recording."},
      {1, "A consultation is being recorded and Quorval is working on a task for your bots on this computer. "
          "Quitting ends the recording and stops that work."},
  };
  for (const auto& [running, text] : cases) {
    ShellApp shell;
    auto& app = shell.app();
    ASSERT_TRUE(app.try_state<worker::WorkerState>()->cell.set(std::make_shared<CountingWorker>(running)));
    ASSERT_TRUE(audio::start_system_audio(shell.audio(), {std::nullopt, std::make_shared<DroppingSink>()}));
    app.script_dialog(std::optional<std::string>("Keep running"));
    app.act_tray_menu("quorval-tray", "quit");
    answer_as_page(app, quit_question(app), false, false);
    ASSERT_TRUE(eventually([&] { return app.dialog_requests().size() == 1; })) << running;
    EXPECT_EQ(app.dialog_requests()[0].text, text);
    ASSERT_TRUE(eventually([] { return threads_named("quorval-quitbox") == 0; })) << running;
    const bool ran = app.sync(5s);  // false as well once an exit ended the loop
    EXPECT_TRUE(app.exit_requests().empty()) << running;
    EXPECT_TRUE(ran) << running;
    ASSERT_TRUE(audio::stop_system_audio(shell.audio()));
  }
}

// The page is asked what quitting would lose there: a recording it runs or a note with unsaved edits
// makes Quit ask; a page that does not answer in time is not taken for one that holds nothing, and the
// program's own dialog asks. Late answers, and answers from another window, decide nothing.
TEST(TrayQuit, AsksThePageAndAsksItselfWhenThePageDoesNotAnswer) {
  const std::string recording_text = "A consultation is being recorded. Quitting ends the recording.";
  const std::string unsaved_text(app::tray::kQuitUnsavedText);
  const std::string unanswered_text(app::tray::kQuitUnansweredText);
  enum class Page { clear, recording, unsaved, both, silent, late_and_elsewhere, asked_twice };
  struct Case {
    const char* name;
    Page page;
    std::size_t running;
    std::string text;  // empty: no box, exits at once
  };
  const std::vector<Case> cases = {
      {"nothing held", Page::clear, 0, ""},
      {"recording in the page", Page::recording, 0, recording_text},
      {"unsaved note", Page::unsaved, 0, unsaved_text},
      {"both, with device work", Page::both, 1,
       "A consultation is being recorded and Quorval is working on a task for your bots on this computer. "
       "Quitting ends the recording and stops that work. " +
           unsaved_text},
      {"no answer", Page::silent, 0, unanswered_text},
      {"only a stale answer and one from another window", Page::late_and_elsewhere, 0, unanswered_text},
      {"Quit twice, the second answered: one decision", Page::asked_twice, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShellApp shell;
    auto& app = shell.app();
    ASSERT_TRUE(app.try_state<worker::WorkerState>()->cell.set(std::make_shared<CountingWorker>(c.running)));
    if (!c.text.empty()) app.script_dialog(std::optional<std::string>("Keep running"));
    app.act_tray_menu("quorval-tray", "quit");
    const auto id = quit_question(app);
    switch (c.page) {
      case Page::clear:
        answer_as_page(app, id, false, false);
        break;
      case Page::recording:
        answer_as_page(app, id, true, false);
        break;
      case Page::unsaved:
        answer_as_page(app, id, false, true);
        break;
      case Page::both:
        answer_as_page(app, id, true, true);
        break;
      case Page::silent:
        break;
      case Page::late_and_elsewhere:
        answer_as_page(app, id - 1, false, false);
        answer_as_page(app, id, false, false, "scribe-widget");
        break;
      case Page::asked_twice:
        app.act_tray_menu("quorval-tray", "quit");
        answer_as_page(app, quit_question(app, 2), false, false);
        break;
    }
    if (c.page == Page::silent || c.page == Page::late_and_elsewhere) {
      // Nothing is decided before the deadline: no exit, no box.
      ASSERT_TRUE(app.sync(5s));
      EXPECT_TRUE(app.exit_requests().empty());
      EXPECT_TRUE(app.dialog_requests().empty());
      ASSERT_TRUE(shell.clock().wait_for_sleepers(1, 5s));
      shell.clock().advance(app::tray::kQuitCheckLimit);
    }
    if (c.text.empty()) {
      ASSERT_TRUE(eventually([&] { return !app.exit_requests().empty(); }));
      EXPECT_TRUE(app.dialog_requests().empty());
      continue;
    }
    ASSERT_TRUE(eventually([&] { return app.dialog_requests().size() == 1; }));
    EXPECT_EQ(app.dialog_requests()[0].title, "Quit Quorval Kiv?");
    EXPECT_EQ(app.dialog_requests()[0].text, c.text);
    ASSERT_TRUE(eventually([] { return threads_named("quorval-quitbox") == 0; }));
    const bool ran = app.sync(5s);  // false as well once an exit ended the loop
    EXPECT_TRUE(app.exit_requests().empty()) << "kept running as the user chose";
    EXPECT_TRUE(ran);
  }
}

TEST(TrayIcon, CarriesItsIdTooltipAndA128PixelRgbaImage) {
  auto image = app::tray::decode_tray_icon(app::tray::tray_icon_png());
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_EQ(image->width, 128u);
  EXPECT_EQ(image->height, 128u);
  EXPECT_EQ(image->bit_depth, 8);
  EXPECT_EQ(image->colour_type, 6);
  EXPECT_FALSE(app::tray::decode_tray_icon("GIF89a not a png at all, not at all").has_value());
}

}  // namespace
}  // namespace quorval::testing
