// Start-up, the main window's behaviour and the exit path, on the headless shell.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <fstream>

#include "app/tray.h"
#include "app/window_material_state.h"
#include "core/logging_capture.h"
#include "shell/bus_instance.h"
#include "shell/window_state.h"
#include "spine_fixture.h"
#include "support/private_session.h"
#include "support/thread_names.h"
#include "worker/worker.h"
#include "worker/worker_state.h"

namespace quorval::testing {
namespace {

std::vector<std::string> since(const std::vector<std::string>& ops, std::size_t from) {
  return std::vector<std::string>(ops.begin() + static_cast<std::ptrdiff_t>(from), ops.end());
}
const std::vector<std::string> kShowSteps = {"show", "unminimize", "set_focus"};

TEST(Startup, BackgroundArgumentAloneHidesTheMainWindow) {
  struct Case {
    std::vector<std::string> args;
    bool visible;
  };
  const std::vector<Case> cases = {{{}, true},
                                   {{"--background"}, false},
                                   {{"--verbose", "--background"}, false},
                                   {{"x--background"}, true},
                                   {{"--background=1"}, true},
                                   {{"--Background"}, true}};
  for (const auto& c : cases) {
    TempDir dir;
    RunningApp run({c.args, {}, dir.path()});
    ASSERT_TRUE(run.wait_ready());
    ASSERT_TRUE(run.app().sync(5s));
    EXPECT_EQ(run.app().window("main").visible, c.visible) << ::testing::PrintToString(c.args);
    // A background start runs fully: the tray and the shortcut are there.
    EXPECT_TRUE(run.app().tray_menu(app::tray::kTrayId).has_value());
    EXPECT_EQ(run.app().shortcuts(), std::vector<std::string>{"CmdOrCtrl+Shift+M"});
  }
}

TEST(Startup, InstallsThePluginsInOrderAndRegistersEveryStateObject) {
  TempDir dir;
  RunningApp run({{}, {}, dir.path()});
  ASSERT_TRUE(run.wait_ready());
  EXPECT_EQ(run.app().installed_plugins(),
            (std::vector<std::string>{"log", "opener", "store", "http", "notification", "single-instance",
                                      "updater", "process", "window-state", "global-shortcut", "dialog",
                                      "autostart"}));
  auto names = run.app().states().type_names();
  std::set<std::string> got(names.begin(), names.end());
  std::set<std::string> want = {"quorval_desktop_lib::AudioState",
                                "quorval_desktop_lib::oauth::OauthState",
                                "quorval_desktop_lib::operator::commands::OperatorState",
                                "quorval_desktop_lib::operator::commands::JournalRecoveryState",
                                "quorval_desktop_lib::chrome::ChromeState",
                                "quorval_desktop_lib::chrome::ChromeTransportGate",
                                "quorval_desktop_lib::chrome_extension::ChromeExtensionState",
                                "quorval_desktop_lib::chrome_extension::ExtensionDiscoveryState",
                                "quorval_desktop_lib::worker::StopSwitch",
                                "quorval_desktop_lib::worker::WorkerState",
                                "quorval_desktop_lib::worker::tray::TrayState",
                                "quorval_desktop_lib::window_material::WindowMaterialState"};
  EXPECT_EQ(got, want);
  // The set-up built the device worker; with no stored credential it is signed out.
  ASSERT_TRUE(eventually([&] { return run.app().try_state<worker::WorkerState>()->worker() != nullptr; }));
  auto a = run.app().act_invoke("main", "worker_status", core::JsonValue::object())->wait(5s);
  ASSERT_TRUE(a && a->ok);
  EXPECT_NE(a->json.find("\"state\":\"signed_out\""), std::string::npos) << a->json;
}

TEST(Startup, TheInitialTrayMenuHasEmptySectionsAndOpenAndQuit) {
  TempDir dir;
  RunningApp run({{}, {}, dir.path()});
  ASSERT_TRUE(run.wait_ready());
  auto menu = run.app().tray_menu("quorval-tray");
  ASSERT_TRUE(menu);
  std::vector<std::string> ids;
  for (const auto& e : *menu) ids.push_back(e.separator ? "-" : e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"hdr_c", "empty_c", "-", "hdr_chat", "empty_chat", "-", "open",
                                           "quit"}));
  EXPECT_EQ((*menu)[1].text, "  None yet");
  EXPECT_FALSE((*menu)[1].enabled);
}

TEST(Startup, ATrayFailureStopsStartUpAndAShortcutFailureDoesNot) {
  {
    TempDir dir;
    shell::headless::HeadlessOptions o;
    o.fail_tray = "no status notifier";
    RunningApp run({{}, o, dir.path()});
    auto end = run.wait_end();
    ASSERT_TRUE(end);
    ASSERT_FALSE(end->has_value());
    EXPECT_EQ(end->error(), "Failed to setup app: no status notifier");
  }
  {
    TempDir dir;
    core::LogCapture log("quorval_desktop_lib");
    shell::headless::HeadlessOptions o;
    o.fail_shortcut = "held by another program";
    RunningApp run({{}, o, dir.path()});
    ASSERT_TRUE(run.wait_ready());
    EXPECT_TRUE(log.contains("global shortcut registration failed: held by another program"));
    EXPECT_TRUE(run.app().try_state<app::window_material::WindowMaterialState>());
  }
}

TEST(Startup, JournalRecoveryWithoutAKeystoreLogsItsFailureAndStartsAnyway) {
  // No Secret Service is reachable at this address, so the journal key cannot be read.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorval-test-bus", 1);
  TempDir dir;
  // A journal left by an earlier run: its recovery needs the key.
  std::filesystem::create_directories(dir.path() / "data");
  std::ofstream(dir.path() / "data" / "operator-journal.sqlite3");
  core::LogCapture log("quorval_desktop_lib");
  RunningApp run({{}, {}, dir.path()});
  ASSERT_TRUE(run.wait_ready());
  for (int i = 0; i < 100 && !log.contains("operator journal recovery failed"); ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(log.contains("operator journal recovery failed: keystore unavailable"));
  EXPECT_FALSE(log.contains("interrupted operator attempt"));
  EXPECT_TRUE(run.app().window("main").visible);
}

TEST(Startup, AFailedConfigurationBuildEndsWithCode101) {
  RunOptions o;
  o.shell = std::make_shared<shell::headless::HeadlessShell>();
  o.context_builder = []() -> std::expected<shell::AppConfig, std::string> {
    return std::unexpected("bad window");
  };
  EXPECT_EQ(run_app(std::move(o)), 101);
}

TEST(MainWindow, ClosingHidesItAndTrayShortcutAndSecondStartBringItBack) {
  TempDir dir;
  RunningApp run({{}, {}, dir.path()});
  ASSERT_TRUE(run.wait_ready());
  auto& app = run.app();

  auto hide_and_minimize = [&]() -> std::size_t {
    app.act_close_window("main");
    app.act_minimize_window("main");
    EXPECT_TRUE(app.sync(5s));
    auto w = app.window("main");
    EXPECT_TRUE(w.exists);
    EXPECT_FALSE(w.visible);
    EXPECT_TRUE(w.minimized);
    return w.operations.size();
  };
  auto expect_shown = [&](std::size_t from, const char* how) {
    ASSERT_TRUE(eventually([&] { return app.window("main").focused; })) << how;
    ASSERT_TRUE(app.sync(5s));
    auto w = app.window("main");
    EXPECT_FALSE(w.minimized) << how;
    EXPECT_TRUE(w.focused) << how;
    EXPECT_EQ(since(w.operations, from), kShowSteps) << how;
  };

  auto from = hide_and_minimize();
  app.act_tray_icon("quorval-tray",
                    {shell::TrayIconEvent::Kind::click, shell::MouseButton::left, shell::ButtonState::up});
  expect_shown(from, "tray left click");

  from = hide_and_minimize();
  // The press of the left button and other buttons do nothing.
  app.act_tray_icon("quorval-tray",
                    {shell::TrayIconEvent::Kind::click, shell::MouseButton::left, shell::ButtonState::down});
  app.act_tray_icon("quorval-tray",
                    {shell::TrayIconEvent::Kind::click, shell::MouseButton::right, shell::ButtonState::up});
  ASSERT_TRUE(app.sync(5s));
  EXPECT_FALSE(app.window("main").visible);
  app.act_tray_menu("quorval-tray", "open");
  expect_shown(from, "tray open item");

  from = hide_and_minimize();
  app.act_release_shortcut("CmdOrCtrl+Shift+M");
  ASSERT_TRUE(app.sync(5s));
  EXPECT_FALSE(app.window("main").visible) << "a release does nothing";
  app.act_press_shortcut("CmdOrCtrl+Shift+M");
  expect_shown(from, "shortcut press");

  from = hide_and_minimize();
  RunOptions second;
  second.args = {"--background"};
  shell::headless::HeadlessOptions so;
  so.paths = paths_in(dir.path());
  second.shell = std::make_shared<shell::headless::HeadlessShell>(so);
  EXPECT_EQ(run_app(std::move(second)), 0);
  expect_shown(from, "second start with --background");
}

// Closing the main window hides it only where a tray host can bring it back; it says so once.
// Without a tray host (checked when the close comes, so a host that goes away counts), closing
// quits as the tray's Quit does; so does Ctrl+Q with one.
TEST(MainWindow, ClosingQuitsWithoutATrayHostAndSaysOnceWhereItWentWithOne) {
  {
    TempDir dir;
    RunningApp run({{}, {}, dir.path()});
    ASSERT_TRUE(run.wait_ready());
    auto& app = run.app();
    app.act_close_window("main");
    app.act_tray_menu("quorval-tray", "open");
    app.act_close_window("main");
    ASSERT_TRUE(app.sync(5s));
    EXPECT_FALSE(app.window("main").visible);
    auto told = app.notifications();
    ASSERT_EQ(told.size(), 1u) << "said once, not at every close";
    EXPECT_EQ(told[0].first, "Quorval Kiv is still running");
    EXPECT_TRUE(app.exit_requests().empty());

    app.act_set_tray_host(false);  // the panel went away
    app.act_tray_menu("quorval-tray", "open");
    app.act_close_window("main");
    answer_as_page(app, quit_question(app), false, false);
    auto end = run.wait_end();
    ASSERT_TRUE(end && end->has_value());
    EXPECT_EQ(**end, 0);
  }
  {
    TempDir dir;
    shell::headless::HeadlessOptions no_host;
    no_host.tray_host = false;
    RunningApp run({{}, no_host, dir.path()});
    ASSERT_TRUE(run.wait_ready());
    run.app().act_close_window("main");
    answer_as_page(run.app(), quit_question(run.app()), false, false);
    auto end = run.wait_end();
    ASSERT_TRUE(end && end->has_value());
    EXPECT_EQ(**end, 0);
    EXPECT_TRUE(run.app().notifications().empty());
  }
  {
    TempDir dir;
    RunningApp run({{}, {}, dir.path()});
    ASSERT_TRUE(run.wait_ready());
    run.app().act_quit_key("scribe-widget");  // only the main window's key quits
    ASSERT_TRUE(run.app().sync(5s));
    EXPECT_TRUE(run.app().exit_requests().empty());
    run.app().act_quit_key("main");
    answer_as_page(run.app(), quit_question(run.app()), false, false);
    auto end = run.wait_end();
    ASSERT_TRUE(end && end->has_value());
    EXPECT_EQ(**end, 0);
  }
}

TEST(MainWindow, OtherWindowsCloseUnhindered) {
  TempDir dir;
  RunningApp run({{}, {}, dir.path()});
  ASSERT_TRUE(run.wait_ready());
  run.app().act_close_window("scribe-widget");
  ASSERT_TRUE(run.app().sync(5s));
  EXPECT_FALSE(run.app().window("scribe-widget").exists);
  EXPECT_TRUE(run.app().window("main").exists);
}

TEST(Startup, TheSmallWindowsAreMadeWhenFirstShownAndKeepTheStateTheyShow) {
  TempDir dir;
  RunningApp run({{}, {}, dir.path()});
  ASSERT_TRUE(run.wait_ready());
  ASSERT_TRUE(run.app().sync(5s));
  EXPECT_TRUE(run.app().window("main").made);
  for (const char* label : {"scribe-widget", "teach-hud"}) {
    const auto w = run.app().window(label);
    EXPECT_TRUE(w.exists) << label;
    EXPECT_FALSE(w.made) << label;
    EXPECT_FALSE(w.visible) << label;
  }
  // Hiding a window that was never made leaves it unmade; showing it makes it.
  auto widget = run.app().get_window("scribe-widget");
  ASSERT_TRUE(widget);
  ASSERT_TRUE(widget->hide());
  EXPECT_FALSE(run.app().window("scribe-widget").made);
  ASSERT_TRUE(widget->show());
  EXPECT_TRUE(run.app().window("scribe-widget").made);
  EXPECT_TRUE(run.app().window("scribe-widget").visible);
  EXPECT_FALSE(run.app().window("teach-hud").made);
  // What a page made late must be given on subscribing: the recording's state and a teach
  // recording's status; requests such as the widget's stop are not states.
  EXPECT_EQ(run.app().config().replayed_events,
            (std::vector<std::string>{"scribe:state", "teach-recording"}));
}

TEST(MainWindow, ANormalStartShowsTheWindowThatWasHiddenAtQuit) {
  TempDir dir;
  {
    RunningApp run({{}, {}, dir.path()});
    ASSERT_TRUE(run.wait_ready());
    run.app().act_close_window("main");  // hidden in the tray
    run.app().act_tray_menu("quorval-tray", "quit");
    answer_as_page(run.app(), quit_question(run.app()), false, false);
    auto end = run.wait_end();
    ASSERT_TRUE(end && end->has_value());
    EXPECT_EQ(**end, 0);
  }
  auto recorded = shell::load_window_states(dir.path() / "config" / ".window-state.json");
  ASSERT_TRUE(recorded.has_value());
  ASSERT_TRUE(recorded->contains("main"));
  EXPECT_FALSE(recorded->at("main").visible);
  EXPECT_FALSE(recorded->contains("scribe-widget"));
  EXPECT_FALSE(recorded->contains("teach-hud"));
  {
    RunningApp run({{}, {}, dir.path()});
    ASSERT_TRUE(run.wait_ready());
    EXPECT_TRUE(run.app().window("main").visible);
  }
  {
    RunningApp run({{"--background"}, {}, dir.path()});
    ASSERT_TRUE(run.wait_ready());
    EXPECT_FALSE(run.app().window("main").visible);
  }
}

// The worker set-up built, with one running task the test ends when it likes.
struct HeldTask {
  std::shared_ptr<worker::Worker> worker;
  std::shared_ptr<worker::TaskControl> control = std::make_shared<worker::TaskControl>();
  void finish() {
    worker->lock_worker()->running.erase("t-1");
    worker->task_finished().notify_waiters();
  }
  bool draining() { return worker->lock_worker()->draining; }
};

HeldTask install_worker(HeadlessApp& app) {
  HeldTask t;
  auto state = app.try_state<worker::WorkerState>();
  EXPECT_TRUE(eventually([&] { return state->worker() != nullptr; }));
  t.worker = std::dynamic_pointer_cast<worker::Worker>(state->worker());
  EXPECT_TRUE(t.worker);
  if (!t.worker) throw std::runtime_error("no worker after set-up");
  t.worker->lock_worker()->running.emplace(
      "t-1",
      worker::RunningEntry{"2026-12-15T08:00:00Z", std::nullopt, t.control, worker::TaskKind::operator_});
  return t;
}

TEST(ExitPath, WithoutRunningWorkAnExitPassesAtOnce) {
  TempDir dir;
  RunningApp run({{}, {}, dir.path()});
  ASSERT_TRUE(run.wait_ready());
  run.app().request_exit(3);
  auto end = run.wait_end();
  ASSERT_TRUE(end && end->has_value());
  EXPECT_EQ(**end, 3);
}

TEST(ExitPath, RunningWorkHoldsTheExitUntilTheDrainEndsWithTheFirstCode) {
  TempDir dir;
  RunningApp run({{}, {}, dir.path()});
  ASSERT_TRUE(run.wait_ready());
  auto task = install_worker(run.app());

  run.app().request_exit(7);
  ASSERT_TRUE(eventually([&] { return task.draining(); }));
  // A further request during the drain is prevented again and starts another drain.
  run.app().request_exit(9);
  ASSERT_TRUE(run.app().sync(5s));
  EXPECT_FALSE(run.ended());
  EXPECT_FALSE(task.control->cancel_flag->load());
  auto requests = run.app().exit_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].second && requests[1].second);

  task.finish();
  auto end = run.wait_end();
  ASSERT_TRUE(end && end->has_value());
  // The first drain to finish ends the program, with its request's code.
  EXPECT_TRUE(**end == 7 || **end == 9);
  requests = run.app().exit_requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_FALSE(requests[2].second);
}

TEST(ExitPath, TheFirstRequestsCodeIsUsedAfterItsDrain) {
  TempDir dir;
  RunningApp run({{}, {}, dir.path()});
  ASSERT_TRUE(run.wait_ready());
  auto task = install_worker(run.app());
  run.app().request_exit(5);
  ASSERT_TRUE(eventually([&] { return task.draining(); }));
  EXPECT_FALSE(run.ended());
  task.finish();
  auto end = run.wait_end();
  ASSERT_TRUE(end && end->has_value());
  EXPECT_EQ(**end, 5);
}

TEST(ExitPath, ARestartPassesDespiteRunningWork) {
  TempDir dir;
  RunningApp run({{}, {}, dir.path()});
  ASSERT_TRUE(run.wait_ready());
  auto task = install_worker(run.app());
  run.app().request_restart();
  auto end = run.wait_end();
  ASSERT_TRUE(end && end->has_value());
  EXPECT_EQ(**end, 2147483647);
  EXPECT_FALSE(task.draining());
}

TEST(ExitPath, AStuckTaskIsStoppedAsShutdownAfterThirtySecondsAndTheProgramEnds) {
  TempDir dir;
  shell::headless::HeadlessOptions o;
  // 30 s of drain and 5 s of wind-up in 35 ms.
  o.runtime.clock = std::make_shared<core::ScaledClock>(1000.0);
  RunningApp run({{}, o, dir.path()});
  ASSERT_TRUE(run.wait_ready());
  auto task = install_worker(run.app());
  run.app().request_exit(4);
  auto end = run.wait_end();
  ASSERT_TRUE(end && end->has_value());
  EXPECT_EQ(**end, 4);
  EXPECT_EQ(task.control->stop_state.get(), static_cast<std::uint8_t>(worker::LeaseSignal::shutdown));
}

TEST(ExitPath, QuitFromTheTrayAsksWhileWorkRunsAndKeepRunningKeepsIt) {
  TempDir dir;
  RunningApp run({{}, {}, dir.path()});
  ASSERT_TRUE(run.wait_ready());
  auto task = install_worker(run.app());
  run.app().script_dialog(std::optional<std::string>("Keep running"));
  run.app().act_tray_menu("quorval-tray", "quit");
  answer_as_page(run.app(), quit_question(run.app()), false, false);
  ASSERT_TRUE(eventually([&] { return run.app().dialog_requests().size() == 1; }));
  auto box = run.app().dialog_requests()[0];
  EXPECT_EQ(box.title, "Quit Quorval Kiv?");
  EXPECT_EQ(box.text,
            "Quorval is working on a task for your bots on this computer. Quitting stops that work.");
  // The box's thread ends once it has acted on the answer; the loop then has run any exit it asked
  // for.
  ASSERT_TRUE(eventually([] { return threads_named("quorval-quitbox") == 0; }));
  const bool ran = run.app().sync(5s);  // false as well once an exit ended the loop
  EXPECT_TRUE(run.app().exit_requests().empty());
  EXPECT_FALSE(run.ended());
  EXPECT_TRUE(ran);
}

// Two real processes: the second start hands over to the first and ends with 0.
class Child {
 public:
  // `env`: set on top of the defaults below (an empty value unsets).
  Child(const std::vector<std::string>& args, const std::filesystem::path& home,
        const std::filesystem::path& out, std::string bus = "unix:path=/nonexistent/quorval-test-bus",
        const std::vector<std::pair<std::string, std::string>>& env = {}) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
      ::unsetenv("XDG_ACTIVATION_TOKEN");
      ::unsetenv("DESKTOP_STARTUP_ID");
      ::unsetenv("XDG_DATA_HOME");
      ::unsetenv("XDG_CONFIG_HOME");
      // The spine without a display, also where one is set.
      ::setenv("QUORVAL_SHELL", "headless", 1);
      // No keyring: a session bus that does not answer holds the credential read, and the exit, for 30 s.
      ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
      for (const auto& [name, value] : env) {
        if (value.empty()) {
          ::unsetenv(name.c_str());
        } else {
          ::setenv(name.c_str(), value.c_str(), 1);
        }
      }
      FILE* f = std::freopen(out.c_str(), "w", stderr);
      (void)f;
      std::string exe = std::string(QUORVAL_BIN_DIR) + "/quorval-desktop";
      std::vector<char*> argv{exe.data()};
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The exit code, or none when it did not end in time.
  std::optional<int> wait(std::chrono::milliseconds deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }
  void terminate() { ::kill(pid_, SIGTERM); }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

TEST(SingleInstance, ASecondProcessEndsWithZeroAndTheFirstShowsItsWindow) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "run");
  ::chmod((dir.path() / "run").c_str(), 0700);
  auto first_log = dir.path() / "first.log";
  Child first({"--background"}, dir.path(), first_log);
  ASSERT_TRUE(
      eventually([&] { return read_file(first_log).find("window main: hide") != std::string::npos; }, 20s))
      << read_file(first_log);

  auto socket = dir.path() / "run" / "ai.quorval.desktop.instance.sock";
  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Child second({"--background"}, dir.path(), dir.path() / "second.log");
  EXPECT_EQ(second.wait(20s), 0);
  EXPECT_EQ(read_file(dir.path() / "second.log").find("window main: created"), std::string::npos)
      << "the second start creates no window";
  ASSERT_TRUE(eventually(
      [&] { return read_file(first_log).find("window main: set_focus") != std::string::npos; }, 10s));
  auto log = read_file(first_log);
  EXPECT_EQ(count_of(log, "window main: show"), 1u);

  first.terminate();
  EXPECT_EQ(first.wait(20s), 0);
}

// A session bus that takes the connection and never answers: the start-up credential read waits for
// it, and the exit must not.
TEST(Exit, IsNotHeldByACredentialReadThatGetsNoAnswer) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "run");
  ::chmod((dir.path() / "run").c_str(), 0700);
  auto bus_path = dir.path() / "silent-bus";
  int bus = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, bus_path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(bus, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(bus, 8), 0);

  auto log = dir.path() / "program.log";
  Child program({"--background"}, dir.path(), log, "unix:path=" + bus_path.string());
  ASSERT_TRUE(eventually([&] { return read_file(log).find("window main: hide") != std::string::npos; }, 20s))
      << read_file(log);
  program.terminate();
  // The store's own time-out is 30 s; ending well before it shows the read was let go.
  EXPECT_EQ(program.wait(10s), 0) << read_file(log);
  ::close(bus);
}

// A dbus-daemon for one test, ready once it announces its address.
using PrivateBus = quorval::test::PrivateSessionBus;

// Every entry under `root` (not following links) that group or others may read, write or enter.
std::vector<std::string> open_to_others(const std::filesystem::path& root,
                                        const std::vector<std::string>& not_ours) {
  std::vector<std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    auto rel = std::filesystem::relative(it->path(), root).string();
    if (std::ranges::any_of(not_ours, [&](const std::string& p) { return rel.starts_with(p); })) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if ((st.st_mode & 077) != 0) out.push_back(rel + " " + std::to_string(st.st_mode & 0777));
  }
  return out;
}

// As a new user would check it: umask 022, start, exit, and nothing of ours is open to others; a data
// folder and a state file an older build left open are tightened at start-up.
TEST(StartupCheck, UnderUmask022NoFileOfOursIsOpenToGroupOrOthers) {
  // The test's own set-up (and the keyring) under a private umask; only the program gets 022.
  const mode_t original_umask = ::umask(077);
  TempDir dir;
  auto home = dir.path() / "home";
  std::filesystem::create_directories(home / "run");
  ::chmod((home / "run").c_str(), 0700);
  auto data = home / ".local" / "share" / "ai.quorval.desktop";
  std::filesystem::create_directories(data);
  std::ofstream(data / "app-data.json") << "{}";
  ::chmod(data.c_str(), 0755);
  ::chmod((data / "app-data.json").c_str(), 0644);
  // A keyring on a bus of this test, so the journal and its key are made as on a real desktop.
  PrivateBus bus(dir.path());
  ASSERT_TRUE(bus.up()) << bus.error();
  quorval::test::PrivateKeyring keyring(bus.address(), home, home / "run", dir.path() / "keyring.log", "pw");
  if (!keyring.up()) ::umask(original_umask);
  ASSERT_TRUE(keyring.up()) << keyring.error();
  auto log = dir.path() / "program.log";
  ::umask(022);
  {
    Child program({"--background"}, home, log, bus.address());
    ::umask(077);
    // The first start makes no journal (its key comes with its first row): the program is up once its
    // window is hidden.
    ASSERT_TRUE(eventually([&] { return read_file(log).find("window main: hide") != std::string::npos; }, 20s))
        << read_file(log);
    program.terminate();
    EXPECT_EQ(program.wait(20s), 0) << read_file(log);
  }
  keyring.kill();
  ::umask(original_umask);
  // The keyring's own folder is the keyring's business.
  EXPECT_EQ(open_to_others(home, {".local/share/keyrings"}), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(data / "operator-journal.sqlite3")) << "no journal before its first row";
  EXPECT_TRUE(std::filesystem::exists(home / ".config" / "ai.quorval.desktop" / ".window-state.json"));
}

// No Secret Service on the bus at all: the program runs, says why device work is off, and exits.
TEST(Startup, WithoutAKeyringTheProgramRunsAndSaysWhyDeviceWorkIsOff) {
  TempDir dir;
  auto home = dir.path() / "home";
  std::filesystem::create_directories(home / "run");
  ::chmod((home / "run").c_str(), 0700);
  PrivateBus bus(dir.path());
  ASSERT_TRUE(bus.up()) << bus.error();
  auto log = dir.path() / "program.log";
  Child program({"--background"}, home, log, bus.address());
  ASSERT_TRUE(eventually(
      [&] { return read_file(log).find("no keyring is available on this computer") != std::string::npos; },
      20s))
      << read_file(log);
  program.terminate();
  EXPECT_EQ(program.wait(10s), 0) << read_file(log);
}

// A first instance that holds its socket but never answers: the second start says so and ends with
// an error instead of running as a second copy.
TEST(SingleInstance, AFirstInstanceThatCannotBeReachedEndsTheSecondStartWithAnError) {
  TempDir dir;
  auto home = dir.path() / "home";
  std::filesystem::create_directories(home / "run");
  ::chmod((home / "run").c_str(), 0700);
  auto socket_path = home / "run" / "ai.quorval.desktop.instance.sock";
  int stuck = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(stuck, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(stuck, 8), 0);
  auto log = dir.path() / "second.log";
  Child second({}, home, log);
  auto code = second.wait(20s);
  ASSERT_TRUE(code) << read_file(log);
  EXPECT_NE(*code, 0);
  auto text = read_file(log);
  EXPECT_NE(text.find("already running but could not be reached"), std::string::npos) << text;
  EXPECT_EQ(text.find("window main: created"), std::string::npos) << text;
  ::close(stuck);
}

// The name on a real session bus: the first start owns it, a later one hands over everything it was
// given (bytes that are no UTF-8 too) and is told it is second; once the first ends the name is free.
// A bus that takes the connection and never answers is given up within the deadline.
TEST(SingleInstanceBus, TheSecondStartHandsOverAndTheNameIsFreeOnceTheFirstEnds) {
  TempDir dir;
  PrivateBus bus(dir.path());
  ASSERT_TRUE(bus.up()) << bus.error();
  std::mutex m;
  std::condition_variable cv;
  std::optional<shell::InstanceMessage> got;
  auto first = shell::BusInstanceName::acquire(bus.address(), "ai.quorval.test", {{"a"}, "/", ""},
                                               [&](shell::InstanceMessage msg) {
                                                 std::lock_guard lock(m);
                                                 got = std::move(msg);
                                                 cv.notify_all();
                                               },
                                               5s);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<shell::BusInstanceName>>(*first));
  const shell::InstanceMessage message{{"--background", "x y", "caf\xe9"}, "/home/clinician", "token-7"};
  auto second = shell::BusInstanceName::acquire(bus.address(), "ai.quorval.test", message, nullptr, 5s);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(std::holds_alternative<shell::SingleInstanceListener::Secondary>(*second));
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return got.has_value(); }));
    EXPECT_EQ(got->args, message.args);
    EXPECT_EQ(got->cwd, message.cwd);
    EXPECT_EQ(got->activation_token, "token-7");
  }
  std::get<std::unique_ptr<shell::BusInstanceName>>(*first).reset();
  auto again = shell::BusInstanceName::acquire(bus.address(), "ai.quorval.test", {}, nullptr, 5s);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<shell::BusInstanceName>>(*again));

  auto silent_path = dir.path() / "silent-bus";
  int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, silent_path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  const auto started = std::chrono::steady_clock::now();
  auto unanswered =
      shell::BusInstanceName::acquire("unix:path=" + silent_path.string(), "ai.quorval.test", {}, nullptr, 300ms);
  EXPECT_FALSE(unanswered);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ::close(silent);
}

// A start from su, ssh or cron has neither the first one's bus nor its runtime folder: the data
// folder's lock still finds the first, and the second ends with its sentence before touching the data.
TEST(SingleInstance, ASecondStartOnTheSameDataFolderWithoutTheBusEnds) {
  TempDir dir;
  auto home = dir.path() / "home";
  PrivateBus bus(dir.path());
  ASSERT_TRUE(bus.up());
  // The first start's session has its bus and its own runtime folder, where its socket goes.
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms(0700));
  auto first_log = dir.path() / "first.log";
  Child first({"--background"}, home, first_log, bus.address());
  ASSERT_TRUE(
      eventually([&] { return read_file(first_log).find("window main: hide") != std::string::npos; }, 20s))
      << read_file(first_log);
  auto second_log = dir.path() / "second.log";
  // Another session's runtime folder, where the first one's socket is not.
  Child second({"--background"}, home, second_log, "unix:path=/nonexistent/quorval-test-bus",
               {{"XDG_RUNTIME_DIR", (dir.path() / "other-session").string()}});
  EXPECT_NE(second.wait(20s).value_or(0), 0) << read_file(second_log);
  const auto text = read_file(second_log);
  EXPECT_NE(text.find("Quorval is already running on this data folder in another session; this start ends "
                      "instead of running a second copy."),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("window main: created"), std::string::npos) << text;
  EXPECT_EQ(read_file(first_log).find("window main: set_focus"), std::string::npos);
}

// A folder as another local user makes it first: theirs, where they can; else open to all (what
// this user cannot make private either). False when neither can be shown.
bool plant_foreign_folder(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  if (::geteuid() == 0) return ::chown(dir.c_str(), 65534, 65534) == 0 && ::chmod(dir.c_str(), 0700) == 0;
  return ::chmod(dir.c_str(), 0777) == 0;
}

// Without a runtime folder of its own (another user made the name first), two starts still make
// one instance: by the name on the session bus, else by a socket in the data folder; where the data
// folder's lock cannot be held, a start ends with a sentence instead of running as a second copy.
TEST(SingleInstance, AnotherUsersFolderUnderOurNameNeverLetsASecondCopyRun) {
  struct Case {
    const char* name;
    bool bus;
    bool data_socket;  // the data folder's "run" folder can be used
    bool one_instance; // else: the start is refused
  };
  const Case cases[] = {
      {"session bus, no runtime folder", true, true, true},
      // The data folder's lock lives in its "run" folder: a start that cannot hold it never runs.
      {"session bus, the data folder's run folder another user's", true, false, false},
      {"no session bus, the data folder's socket", false, true, true},
      {"neither", false, false, false},
  };
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto home = dir.path() / "home";
    auto runtime = dir.path() / ("quorval-" + std::to_string(::getuid()));
    ASSERT_TRUE(plant_foreign_folder(runtime));
    if (!c.data_socket) {
      ASSERT_TRUE(plant_foreign_folder(home / ".local" / "share" / "ai.quorval.desktop" / "run"));
    }
    std::optional<PrivateBus> bus;
    if (c.bus) {
      bus.emplace(dir.path());
      ASSERT_TRUE(bus->up()) << bus->error();
    }
    const std::string address = bus ? bus->address() : "unix:path=/nonexistent/quorval-test-bus";
    auto first_log = dir.path() / "first.log";
    Child first({"--background"}, home, first_log, address, {{"XDG_RUNTIME_DIR", runtime.string()}});
    if (!c.one_instance) {
      EXPECT_NE(first.wait(20s).value_or(0), 0) << read_file(first_log);
      auto text = read_file(first_log);
      EXPECT_NE(text.find("cannot make sure it runs only once for this user"), std::string::npos) << text;
      EXPECT_EQ(text.find("window main: created"), std::string::npos) << text;
      continue;
    }
    ASSERT_TRUE(
        eventually([&] { return read_file(first_log).find("window main: hide") != std::string::npos; }, 20s))
        << read_file(first_log);
    auto second_log = dir.path() / "second.log";
    Child second({"--background", "quorval://open?x=1"}, home, second_log, address,
                 {{"XDG_RUNTIME_DIR", runtime.string()}, {"XDG_ACTIVATION_TOKEN", "launcher-token-42"}});
    EXPECT_EQ(second.wait(20s), 0) << read_file(second_log);
    EXPECT_EQ(read_file(second_log).find("window main: created"), std::string::npos);
    ASSERT_TRUE(eventually(
        [&] { return read_file(first_log).find("window main: set_focus") != std::string::npos; }, 10s))
        << read_file(first_log);
    EXPECT_NE(read_file(first_log).find("activation token handed over: launcher-token-42"), std::string::npos);
    // Nothing of ours went into the other user's folder.
    EXPECT_TRUE(std::filesystem::is_empty(runtime));
    first.terminate();
    EXPECT_EQ(first.wait(20s), 0) << read_file(first_log);
  }
}

}  // namespace
}  // namespace quorval::testing
