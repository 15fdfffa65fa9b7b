// The shell's own parts: window-state file and restore rule, single instance over a real socket,
// launch at login, channel references, link opening and exit requests.

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "core/logging_capture.h"
#include "fake_extension/peer.hpp"
#include "shell/app.h"
#include "shell/json_store.h"
#include "shell/private_runtime.h"
#include "shell/single_instance.h"
#include "shell/window_state.h"
#include "shell/xdg_autostart.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

namespace quorval::shell {
namespace {

using namespace std::chrono_literals;
namespace fx = quorval::fake_extension;

using ::quorval::testing::TempDir;

using quorval::testing::read_file;

TEST(WindowStateFile, IsWrittenWithTheFieldsInTheirOrderAndReadBack) {
  TempDir dir;
  auto file = dir.path() / "cfg" / ".window-state.json";
  WindowStates states;
  states["main"] = WindowState{1280, 820, -10, 20, 5, 6, true, false, true, false};
  ASSERT_TRUE(save_window_states(file, states));
  EXPECT_EQ(read_file(file),
            "{\"main\":{\"width\":1280,\"height\":820,\"x\":-10,\"y\":20,\"prev_x\":5,\"prev_y\":6,"
            "\"maximized\":true,\"visible\":false,\"decorated\":true,\"fullscreen\":false}}");
  auto back = load_window_states(file);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, states);
}

TEST(WindowStateFile, MissingGivesNoneAndDamagedIsKeptAsideForTheDefaults) {
  TempDir dir;
  auto none = load_window_states(dir.path() / "absent.json");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  std::ofstream(dir.path() / "bad.json") << "{\"main\":{\"width\":-1}}";
  auto damaged = load_window_states(dir.path() / "bad.json");
  ASSERT_TRUE(damaged);
  EXPECT_TRUE(damaged->empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "bad.json"));
}

// The shell's two state files, each given a link, a huge, an empty, a truncated and a garbage file:
// one warning, the defaults, nothing lost and the link untouched.
TEST(ShellStateFiles, UnusableFilesGiveTheDefaultsWithOneWarningAndAreNeverLost) {
  struct Store {
    const char* name;
    const char* file_name;
    std::function<bool(const std::filesystem::path&)> loads_defaults;
    std::function<bool(const std::filesystem::path&)> saves;
  };
  const Store stores[] = {
      {"window state", ".window-state.json",
       [](const std::filesystem::path& f) {
         auto s = load_window_states(f);
         return s && s->empty();
       },
       [](const std::filesystem::path& f) {
         return save_window_states(f, {{"main", WindowState{}}}).has_value();
       }},
      {"key-value store", "app-data.json",
       [](const std::filesystem::path& f) {
         JsonFileStore store(f);
         return !store.get("session").has_value();
       },
       [](const std::filesystem::path& f) {
         JsonFileStore store(f);
         store.set("k", core::JsonValue(true));
         return store.save().has_value();
       }},
  };
  enum class Bad { link, huge, empty, truncated, garbage };
  for (const auto& store : stores) {
    for (Bad bad : {Bad::link, Bad::huge, Bad::empty, Bad::truncated, Bad::garbage}) {
      SCOPED_TRACE(std::string(store.name) + " case " + std::to_string(static_cast<int>(bad)));
      TempDir dir;
      auto file = dir.path() / store.file_name;
      auto target = dir.path() / "elsewhere.json";
      std::string original;
      switch (bad) {
        case Bad::link:
          original = "{\"session\":\"theirs\"}";
          std::ofstream(target) << original;
          std::filesystem::create_symlink(target, file);
          break;
        case Bad::huge:
          original = "{\"session\":\"" + std::string(5 * 1024 * 1024, 'x') + "\"}";
          break;
        case Bad::empty:
          break;
        case Bad::truncated:
          original = "{\"session\":{\"width\":";
          break;
        case Bad::garbage:
          original = "\x7f\x45garbage";
          break;
      }
      if (bad != Bad::link) std::ofstream(file, std::ios::binary) << original;
      core::LogCapture capture("quorval_desktop_lib::shell");
      EXPECT_TRUE(store.loads_defaults(file));
      EXPECT_EQ(capture.lines().size(), 1u);
      if (bad == Bad::link) {
        EXPECT_TRUE(std::filesystem::is_symlink(file));
        EXPECT_FALSE(store.saves(file));  // a link is not replaced either
        EXPECT_TRUE(std::filesystem::is_symlink(file));
        EXPECT_EQ(read_file(target), original);
        continue;
      }
      std::vector<std::filesystem::path> aside;
      for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        if (e.path().filename().string().starts_with(std::string(store.file_name) + ".corrupt-"))
          aside.push_back(e.path());
      }
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(read_file(aside[0]), original);
      EXPECT_TRUE(store.saves(file));
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
}

TEST(WindowPlacementRule, ARecordedStateNeverHidesAWindow) {
  WindowConfig shown{.label = "main", .width = 800, .height = 600, .visible = true};
  WindowConfig hidden{.label = "scribe-widget", .width = 300, .height = 200, .visible = false};
  WindowState was_hidden{1000, 700, 3, 4, 3, 4, false, false, true, false};
  WindowState was_shown = was_hidden;
  was_shown.visible = true;
  struct Case {
    const WindowConfig* config;
    const WindowState* recorded;
    std::uint32_t flags;
    bool visible;
  };
  const Case cases[] = {
      {&shown, nullptr, WindowStatePlugin::all, true},
      {&shown, &was_hidden, WindowStatePlugin::all, true},  // quit from the tray while hidden
      {&hidden, nullptr, WindowStatePlugin::all, false},
      {&hidden, &was_shown, WindowStatePlugin::all, true},
      {&hidden, &was_shown, WindowStatePlugin::all & ~WindowStatePlugin::visible, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(place_window(*c.config, c.recorded, c.flags).visible, c.visible) << c.config->label;
  }
  auto p = place_window(shown, &was_hidden, WindowStatePlugin::all);
  EXPECT_EQ(p.width, 1000);
  EXPECT_EQ(p.x, 3);
  auto no_size = place_window(shown, &was_hidden, WindowStatePlugin::position);
  EXPECT_EQ(no_size.width, 800);
}

TEST(SingleInstanceSocket, TheSecondStartHandsItsArgumentsToTheFirst) {
  TempDir dir;
  auto socket = dir.path() / "app.instance.sock";
  std::mutex m;
  std::condition_variable cv;
  std::optional<InstanceMessage> got;
  auto first = SingleInstanceListener::acquire(socket, {{"a"}, "/"}, [&](InstanceMessage msg) {
    std::lock_guard lock(m);
    got = std::move(msg);
    cv.notify_all();
  });
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstanceListener>>(*first));
  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = SingleInstanceListener::acquire(socket, {{"--background", "x y"}, "/tmp"}, nullptr);
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::holds_alternative<SingleInstanceListener::Secondary>(*second));
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return got.has_value(); }));
  EXPECT_EQ(got->args, (std::vector<std::string>{"--background", "x y"}));
  EXPECT_EQ(got->cwd, "/tmp");
  lock.unlock();

  // Once the first ends, the socket is gone and the next start is the first again.
  std::get<std::unique_ptr<SingleInstanceListener>>(*first).reset();
  EXPECT_FALSE(std::filesystem::exists(socket));
  auto again = SingleInstanceListener::acquire(socket, {{}, "/"}, nullptr);
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstanceListener>>(*again));
}

TEST(SingleInstanceSocket, ASocketLeftByAnEndedProgramIsTakenOver) {
  TempDir dir;
  auto socket = dir.path() / "app.instance.sock";
  {
    // Bound and closed without listening: what a crashed program leaves behind.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto first = SingleInstanceListener::acquire(socket, {{}, "/"}, nullptr);
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstanceListener>>(*first));
}

// A local client that connects and then sends nothing, or a byte now and then.
class StalledClient {
 public:
  StalledClient(const std::filesystem::path& socket, bool trickle) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (trickle) {
      thread_ = std::thread([this] {
        pollfd p{fd_, POLLRDHUP, 0};
        // One byte each 100 ms until the listener hangs up (or 10 s pass).
        for (int i = 0; i < 100 && ::poll(&p, 1, 100) == 0; ++i) {
          if (::send(fd_, "{", 1, MSG_NOSIGNAL) != 1) break;
        }
      });
    }
  }
  ~StalledClient() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  // Whether the listener hung up on this client before `limit`.
  bool hung_up_within(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }

 private:
  int fd_ = -1;
  std::thread thread_;
};

TEST(SingleInstanceSocket, AStalledClientNeitherHoldsTheNextStartNorStaysForever) {
  for (bool trickle : {false, true}) {
    SCOPED_TRACE(trickle ? "trickling client" : "silent client");
    TempDir dir;
    auto socket = dir.path() / "app.instance.sock";
    std::mutex m;
    std::condition_variable cv;
    std::optional<InstanceMessage> got;
    auto first = SingleInstanceListener::acquire(
        socket, {{}, "/"},
        [&](InstanceMessage msg) {
          std::lock_guard lock(m);
          got = std::move(msg);
          cv.notify_all();
        },
        400ms);
    ASSERT_TRUE(first);
    StalledClient staller(socket, trickle);
    auto second = SingleInstanceListener::acquire(socket, {{"--second"}, "/"}, nullptr, 400ms);
    ASSERT_TRUE(second);
    EXPECT_TRUE(std::holds_alternative<SingleInstanceListener::Secondary>(*second));
    {
      std::unique_lock lock(m);
      ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return got.has_value(); }));
      EXPECT_EQ(got->args, std::vector<std::string>{"--second"});
    }
    EXPECT_TRUE(staller.hung_up_within(5s));
  }
}

TEST(SingleInstanceSocket, ARunningInstanceThatCannotBeReachedIsReportedNotReplaced) {
  struct Case {
    const char* name;
    int backlog;
    int fillers;  // connections queued before this start
  };
  for (const auto& c : {Case{"listens but never answers", 4, 0}, Case{"queue full", 0, 2}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto socket = dir.path() / "app.instance.sock";
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, c.backlog), 0);
    std::vector<int> fillers;
    for (int i = 0; i < c.fillers; ++i) {
      int f = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(f, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers.push_back(f);
    }
    auto outcome = SingleInstanceListener::acquire(socket, {{}, "/"}, nullptr, 300ms);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(std::holds_alternative<SingleInstanceListener::Unreachable>(*outcome));
    // The running instance's socket is left as it is.
    struct stat st {};
    EXPECT_EQ(::lstat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    for (int f : fillers) ::close(f);
    ::close(listener);
  }
}

// The folder a fresh start may use for the tray icon: the usual one when it is a private folder of
// ours, else a fresh one of this run's own; never one another user made, never through a link.
void expect_fresh_private_folder(const TrayIconFolder& icons, const std::filesystem::path& tmp) {
  EXPECT_TRUE(icons.for_this_run);
  EXPECT_EQ(icons.path.parent_path(), tmp);
  EXPECT_TRUE(icons.path.filename().string().starts_with("ai.quorval.test-icons-")) << icons.path;
  struct stat st {};
  ASSERT_EQ(::lstat(icons.path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(PrivateRuntimeFolder, WithoutARuntimeFolderOnlyAPrivateFolderOfOursIsUsed) {
  const std::string uid_name = "quorval-" + std::to_string(::getuid());
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& tmp)> plant;  // what another user left first
    bool in_place;  // the usual folder is used; otherwise a fresh one of this run's own
  };
  const Case cases[] = {
      {"nothing there", [](const std::filesystem::path&) {}, true},
      {"our folder, private", [&](const std::filesystem::path& t) { ::mkdir((t / uid_name).c_str(), 0700); },
       true},
      {"our folder, open to others",
       [&](const std::filesystem::path& t) {
         ::mkdir((t / uid_name).c_str(), 0700);
         ::chmod((t / uid_name).c_str(), 0777);
       },
       false},
      {"a link to a folder",
       [&](const std::filesystem::path& t) {
         std::filesystem::create_directory(t / "planted");
         ::chmod((t / "planted").c_str(), 0700);
         std::filesystem::create_directory_symlink(t / "planted", t / uid_name);
       },
       false},
      {"a file", [&](const std::filesystem::path& t) { std::ofstream(t / uid_name) << "x"; }, false},
      {"a link inside our folder where the icons go",
       [&](const std::filesystem::path& t) {
         ::mkdir((t / uid_name).c_str(), 0700);
         std::filesystem::create_directory(t / "planted");
         std::filesystem::create_directory_symlink(t / "planted", t / uid_name / "ai.quorval.test-icons");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    c.plant(tmp.path());
    auto icons = tray_icon_folder({}, "ai.quorval.test", tmp.path());
    ASSERT_TRUE(icons) << icons.error();
    if (c.in_place) {
      EXPECT_FALSE(icons->for_this_run);
      EXPECT_EQ(icons->path, tmp.path() / uid_name / "ai.quorval.test-icons");
      struct stat st {};
      ASSERT_EQ(::lstat(icons->path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    } else {
      expect_fresh_private_folder(*icons, tmp.path());
    }
    // Nothing is ever written where a planted link points.
    if (std::filesystem::exists(tmp.path() / "planted")) {
      EXPECT_TRUE(std::filesystem::is_empty(tmp.path() / "planted"));
    }
  }
  // With a private runtime folder, that folder is the base; one open to others is not used.
  TempDir runtime;
  EXPECT_EQ(tray_icon_folder(runtime.path(), "ai.quorval.test")->path,
            runtime.path() / "ai.quorval.test-icons");
  ::chmod(runtime.path().c_str(), 01777);
  TempDir tmp;
  expect_fresh_private_folder(*tray_icon_folder(runtime.path(), "ai.quorval.test", tmp.path()), tmp.path());
}

// A temporary folder shared as /tmp is (sticky, open to all), where another user can plant names.
class SharedTemporaryFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user (setpriv)";
    ASSERT_EQ(::chmod(shared_.path().c_str(), 01777), 0);
  }
  // Runs `program args` as the other user and waits for it.
  static void as_other_user(const std::vector<std::string>& command) {
    std::vector<std::string> args{"--reuid=65534", "--regid=65534", "--clear-groups"};
    args.insert(args.end(), command.begin(), command.end());
    auto process = fx::HostProcess::start({"/usr/bin/setpriv", args, {"PATH=/usr/bin:/bin"}});
    ASSERT_TRUE(process);
    auto status = process->wait(fx::deadline_in(10s));
    ASSERT_TRUE(status);
    ASSERT_EQ(*status, (fx::ExitStatus{true, 0, 0}));
  }
  TempDir shared_;
};

// Without a runtime folder, another user who made our usual folder first cannot stop the tray (the
// program used to end with 101 at start-up): a fresh folder of this run's own takes the icon.
TEST_F(SharedTemporaryFolder, AnotherUsersFolderUnderOurNameGivesTheTrayAFreshFolder) {
  const auto squatted = shared_.path() / ("quorval-" + std::to_string(::getuid()));
  as_other_user({"/bin/mkdir", "-m", "0700", squatted.string()});
  auto icons = tray_icon_folder({}, "ai.quorval.test", shared_.path());
  ASSERT_TRUE(icons) << icons.error();
  expect_fresh_private_folder(*icons, shared_.path());
  struct stat st {};
  ASSERT_EQ(::lstat(squatted.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, fx::Squatter::kUid);
  EXPECT_TRUE(std::filesystem::is_empty(squatted));
}

// A second start in a runtime folder that others can write hands its arguments and working folder
// to nobody: neither the folder nor a listener of another user passes.
TEST_F(SharedTemporaryFolder, ASecondStartSendsNothingToAnotherUsersListener) {
  const auto socket = shared_.path() / "ai.quorval.test.instance.sock";
  auto squatter = fx::Squatter::start(QUORVAL_BIN_DIR "/local-squatter", {"listen-unix", socket.string()},
                                      fx::deadline_in(10s));
  ASSERT_TRUE(squatter);
  ASSERT_EQ(squatter->first_line(), "listening " + socket.string());
  auto checked = single_instance_socket(shared_.path(), {}, "ai.quorval.test");
  EXPECT_FALSE(checked);
  const InstanceMessage message{{"--background"}, "/home/clinician/Documents/patient-42"};
  auto outcome = SingleInstanceListener::acquire(socket, message, nullptr, 2s);
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().find("another user"), std::string::npos) << outcome.error();
  const std::string heard = squatter->finish(fx::deadline_in(10s));
  EXPECT_EQ(heard.find("data"), std::string::npos) << heard;
  EXPECT_EQ(heard.find("patient-42"), std::string::npos) << heard;
}

// The socket lies in the runtime folder when it is a private folder of ours, else in a private
// folder inside the data folder; never in a folder another user made or can enter, and never in the
// shared temporary folder, where another user can make our usual name first.
TEST(SingleInstanceSocket, LiesOnlyInAPrivateFolderOfThisUser) {
  TempDir dir;
  const auto data = dir.path() / "data";
  const auto runtime = dir.path() / "run";
  struct Case {
    const char* name;
    mode_t runtime_mode;  // 0: no runtime folder
    std::function<void()> plant;
    std::optional<std::filesystem::path> socket;  // none: no socket at all
  };
  const Case cases[] = {
      {"private runtime folder", 0700, [] {}, runtime / "ai.quorval.test.instance.sock"},
      {"no runtime folder", 0, [] {}, data / "run" / "instance.sock"},
      {"runtime folder open to others", 01777, [] {}, data / "run" / "instance.sock"},
      {"a link where the data folder's run folder goes", 0,
       [&] {
         std::filesystem::create_directories(dir.path() / "planted");
         std::filesystem::create_directory_symlink(dir.path() / "planted", data / "run");
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data);
    std::filesystem::remove_all(runtime);
    std::filesystem::create_directories(data);
    ::chmod(data.c_str(), 0700);
    if (c.runtime_mode != 0) {
      std::filesystem::create_directories(runtime);
      ::chmod(runtime.c_str(), c.runtime_mode);
    }
    c.plant();
    auto path = single_instance_socket(c.runtime_mode ? runtime : std::filesystem::path(), data, "ai.quorval.test");
    if (!c.socket) {
      EXPECT_FALSE(path) << *path;
      continue;
    }
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, *c.socket);
    struct stat st {};
    ASSERT_EQ(::lstat(path->parent_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0077, 0u);
    EXPECT_EQ(st.st_uid, ::getuid());
  }
}

TEST(LaunchAtLogin, TheEntryStartsTheProgramInTheBackground) {
  TempDir dir;
  XdgAutostart autostart(dir.path() / "autostart", "ai.quorval.desktop", "Quorval",
                         "/opt/Quorval Kiv/quorval-desktop", {"--background"});
  EXPECT_EQ(autostart.is_enabled(), false);
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(autostart.is_enabled(), true);
  auto text = read_file(dir.path() / "autostart" / "ai.quorval.desktop.desktop");
  EXPECT_NE(text.find("Exec=\"/opt/Quorval Kiv/quorval-desktop\" --background\n"), std::string::npos) << text;
  ASSERT_TRUE(autostart.disable());
  EXPECT_EQ(autostart.is_enabled(), false);
}

TEST(LaunchAtLogin, TheEntryIsWrittenPrivateWholeAndThroughNoLink) {
  TempDir dir;
  const auto folder = dir.path() / "autostart";
  std::filesystem::create_directories(folder);
  XdgAutostart autostart(folder, "ai.quorval.desktop", "Quorval", "/opt/a\\b$c/quorval-desktop",
                         {"--background"});
  const auto entry = autostart.entry_path();
  // A link planted where a fixed temporary name would be is not written through.
  const auto victim = dir.path() / "victim";
  std::ofstream(victim) << "keep";
  std::filesystem::create_symlink(victim, entry.string() + ".tmp");
  const mode_t umask_before = ::umask(0);  // the entry's mode is not left to the umask
  const bool enabled = autostart.enable().has_value();
  ::umask(umask_before);
  ASSERT_TRUE(enabled);
  EXPECT_EQ(read_file(victim), "keep");
  struct stat st {};
  ASSERT_EQ(::lstat(entry.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++files;
  EXPECT_EQ(files, 2u) << "the entry and the planted link, no temporary file";
  // The Exec quoting under the key file's escaping: a backslash is written four times.
  EXPECT_NE(read_file(entry).find("Exec=\"/opt/a\\\\\\\\b\\\\$c/quorval-desktop\" --background\n"),
            std::string::npos)
      << read_file(entry);

  // A link at the entry itself is not replaced, and is not read as an entry.
  std::filesystem::remove(entry);
  std::filesystem::create_symlink(victim, entry);
  EXPECT_FALSE(autostart.enable());
  EXPECT_FALSE(autostart.is_enabled().has_value());
  EXPECT_EQ(read_file(victim), "keep");
}

TEST(LaunchAtLogin, AnEntryTheSessionWouldNotStartReadsAsOff) {
  TempDir dir;
  XdgAutostart autostart(dir.path() / "autostart", "ai.quorval.desktop", "Quorval", "/usr/bin/quorval-desktop",
                         {"--background"});
  ASSERT_TRUE(autostart.enable());
  const std::string ours = read_file(autostart.entry_path());
  auto with = [&](std::string_view key_line) { return ours + std::string(key_line) + "\n"; };
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string t = ours;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  struct Case {
    std::string text;
    bool on;
  };
  const Case cases[] = {
      {ours, true},
      {with("Hidden=true"), false},  // what a desktop's settings write to switch it off
      {with("Hidden=false"), true},
      {replaced("X-GNOME-Autostart-enabled=true", "X-GNOME-Autostart-enabled=false"), false},
      {"[Desktop Entry]\nType=Application\nName=Quorval\n", false},  // starts nothing
      {"[Other Group]\nExec=/usr/bin/quorval-desktop\n", false},
      {"not a desktop entry\n\xff\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    std::ofstream(autostart.entry_path(), std::ios::binary | std::ios::trunc) << c.text;
    auto on = autostart.is_enabled();
    ASSERT_TRUE(on.has_value()) << c.text;
    EXPECT_EQ(*on, c.on) << c.text;
  }
  // Switching it on again replaces the switched-off entry with ours.
  std::ofstream(autostart.entry_path(), std::ios::trunc) << with("Hidden=true");
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(autostart.is_enabled(), true);
  ASSERT_TRUE(autostart.disable());
  EXPECT_EQ(autostart.is_enabled(), false);
}

TEST(ChannelReference, OnlyThePrefixAndADecimalIdName) {
  EXPECT_EQ(parse_channel_reference("__CHANNEL__:0"), 0u);
  EXPECT_EQ(parse_channel_reference("__CHANNEL__:4294967295"), 4294967295u);
  for (std::string_view bad : {"__CHANNEL__:", "__CHANNEL__:-1", "__CHANNEL__:1x", "__CHANNEL__:4294967296",
                               "__channel__:1", "7", " __CHANNEL__:1"}) {
    EXPECT_FALSE(parse_channel_reference(bad)) << bad;
  }
}

TEST(LinkOpening, OnlyUnhandledLeftClicksToOutsideSchemesLeaveTheWebView) {
  struct Case {
    LinkClick click;
    bool external;
  };
  const Case cases[] = {
      {{.href = "https://a.example/", .target = "_blank"}, true},
      {{.href = "HTTP://a.example/", .ctrl = true}, true},
      {{.href = "mailto:x@example.org", .shift = true}, true},
      {{.href = "tel:123", .target = "_blank"}, true},
      {{.href = "https://a.example/"}, false},  // same window, no modifier
      {{.href = "https://a.example/", .target = "_blank", .alt = true}, false},
      {{.href = "https://a.example/", .target = "_blank", .meta = true}, false},
      {{.href = "https://a.example/", .target = "_blank", .button = 1}, false},
      {{.href = "https://a.example/", .target = "_blank", .default_prevented = true}, false},
      {{.href = "file:///etc/passwd", .target = "_blank"}, false},
      {{.href = "javascript:alert(1)", .target = "_blank"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_external_link(c.click), c.external) << c.click.href;
}

TEST(ExitRequests, ARestartCannotBePrevented) {
  ExitRequest exit(0);
  exit.prevent();
  EXPECT_TRUE(exit.prevented());
  ExitRequest restart(kRestartExitCode);
  restart.prevent();
  EXPECT_FALSE(restart.prevented());
  ExitRequest none(std::nullopt);
  none.prevent();
  EXPECT_TRUE(none.prevented());
}

TEST(KeyValueStore, KeepsValuesAcrossOpenings) {
  TempDir dir;
  {
    JsonFileStore store(dir.path() / "settings.json");
    store.set("b", core::JsonValue(2));
    store.set("a", core::JsonValue("x"));
    ASSERT_TRUE(store.save());
  }
  JsonFileStore store(dir.path() / "settings.json");
  EXPECT_EQ(store.get("a"), core::JsonValue("x"));
  EXPECT_EQ(store.get("b"), core::JsonValue(2));
  EXPECT_TRUE(store.remove("a"));
  EXPECT_FALSE(store.get("a"));
}

}  // namespace
}  // namespace quorval::shell
