// The desktop shell on a real display (run under xvfb-run): the program's windows and pages as a user
// meets them, and the pages' calls, refusals and events through the injected runtime.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/tray.h"
#include "config/assets.h"
#include "core/logging_capture.h"
#include "core/process.h"

#ifdef QUORVAL_HAVE_GTK
#include "run.h"
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/page_guard.h"
#include "support/squatter.h"
#include "support/test_server.h"
#endif

extern char** environ;

namespace quorval {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool have_display() {
  const char* d = std::getenv("DISPLAY");
  return d != nullptr && *d != '\0';
}

#define REQUIRE_DESKTOP_SHELL()                                                    \
  do {                                                                             \
    if (!have_display()) GTEST_SKIP() << "no display (run under xvfb-run)";        \
    if (!desktop_shell_built()) GTEST_SKIP() << "built without the desktop shell"; \
  } while (0)

constexpr bool desktop_shell_built() {
#ifdef QUORVAL_HAVE_GTK
  return true;
#else
  return false;
#endif
}

// Polls `check` until it holds or the deadline passes.
bool eventually(std::chrono::milliseconds deadline, const std::function<bool()>& check) {
  auto end = Clock::now() + deadline;
  while (Clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return check();
}

class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorval-gtk-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    for (const char* d : {"home", "config", "data", "runtime", "cache"})
      std::filesystem::create_directories(root_ / d);
    ::chmod((root_ / "runtime").c_str(), 0700);
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"HOME", (root_ / "home").string()},
            {"XDG_CONFIG_HOME", (root_ / "config").string()},
            {"XDG_DATA_HOME", (root_ / "data").string()},
            {"XDG_CACHE_HOME", (root_ / "cache").string()},
            {"XDG_RUNTIME_DIR", (root_ / "runtime").string()},
            // Software rendering: the virtual display has no GPU.
            {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
            {"LIBGL_ALWAYS_SOFTWARE", "1"},
            // No session bus: the keyring, tray host and notification server are absent and fail at
            // once, instead of a keyring prompt appearing on the display.
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_ / "no-bus").string()}};
  }

 private:
  std::filesystem::path root_;
};

// The real program as a child process, its log in a file.
class Program {
 public:
  Program(const TempHome& home, std::vector<std::string> args, std::string log_name,
          std::vector<std::pair<std::string, std::string>> more_env = {})
      : log_(home.root() / log_name) {
    std::vector<std::string> env_store;
    auto extra = home.env();
    extra.insert(extra.end(), more_env.begin(), more_env.end());
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      bool replaced = false;
      for (const auto& [k, v] : extra) replaced = replaced || entry.starts_with(k + "=");
      if (!replaced && !entry.starts_with("QUORVAL_SHELL=")) env_store.push_back(entry);
    }
    for (const auto& [k, v] : extra) env_store.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = std::string(QUORVAL_BIN_DIR) + "/quorval-desktop";
    std::vector<std::string> argv_store{exe};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::optional<int> wait_exit(std::chrono::milliseconds deadline) {
    eventually(deadline, [&] {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      return exit_code_.has_value();
    });
    return exit_code_;
  }
  std::optional<int> terminate() {
    ::kill(pid_, SIGTERM);
    return wait_exit(15s);
  }
  std::string log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool logged(std::string_view text, std::chrono::milliseconds deadline) const {
    return eventually(deadline, [&] { return log().find(text) != std::string::npos; });
  }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

std::string run_tool(const std::string& program, std::vector<std::string> args) {
  core::ProcessOptions o;
  o.program = program;
  o.args = std::move(args);
  o.timeout = 20s;
  auto r = core::run_process(o);
  return r ? r->out : std::string();
}

struct XWindow {
  bool exists = false;
  bool viewable = false;
  int x = 0, y = 0, width = 0, height = 0;
};

// The top-level window with this exact title, as the X server sees it.
XWindow x_window(const std::string& title) {
  auto text = run_tool("xwininfo", {"-name", title});
  XWindow w;
  if (text.find("Window id:") == std::string::npos) return w;
  w.exists = true;
  w.viewable = text.find("Map State: IsViewable") != std::string::npos;
  auto number = [&](std::string_view key) {
    auto at = text.find(key);
    return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + key.size());
  };
  w.x = number("Absolute upper-left X:");
  w.y = number("Absolute upper-left Y:");
  w.width = number("Width:");
  w.height = number("Height:");
  return w;
}

// The WebKit web-content processes that run under `root`.
std::vector<pid_t> web_processes_of(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::map<pid_t, std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    pid_t pid = std::atoi(entry.path().filename().c_str());
    if (pid <= 0) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    names[pid] = stat.substr(open + 1, close - open - 1);
    children[std::atoi(stat.c_str() + close + 4)].push_back(pid);
  }
  std::vector<pid_t> found;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    if (p != root && names[p].starts_with("WebKitWebProces")) found.push_back(p);
    for (pid_t c : children[p]) todo.push_back(c);
  }
  return found;
}

int web_processes_under(pid_t root) {
  return static_cast<int>(web_processes_of(root).size());
}

// Whether the screen inside `w` shows a rendered page: text and shapes give many colours and some
// light pixels, an empty or black window gives one colour.
bool shows_rendered_page(const XWindow& w, const std::filesystem::path& shot) {
  run_tool("import", {"-window", "root", shot.string()});
  if (!std::filesystem::exists(shot)) return false;
  std::string crop = std::to_string(w.width) + "x" + std::to_string(w.height) + "+" +
                     std::to_string(std::max(w.x, 0)) + "+" + std::to_string(std::max(w.y, 0));
  auto colours = std::atoi(
      run_tool("convert", {shot.string(), "-crop", crop, "+repage", "-format", "%k", "info:"}).c_str());
  auto light = std::atof(run_tool("convert", {shot.string(), "-crop", crop, "+repage", "-colorspace", "Gray",
                                              "-threshold", "60%", "-format", "%[fx:mean]", "info:"})
                             .c_str());
  return colours >= 8 && light > 0.0005;
}

// Every entry below `root` (not `root` itself, no link followed) that group or others may read,
// write or enter, with its mode.
std::vector<std::string> open_to_others(const std::filesystem::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if ((st.st_mode & 077) != 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
      out.push_back(std::filesystem::relative(it->path(), root).string() + " " + mode);
    }
  }
  return out;
}

// The files below `root` whose bytes hold `text` (ASCII), as UTF-8 or as the UTF-16 the engine's
// local storage keeps its values in.
[[maybe_unused]] std::vector<std::string> files_holding(const std::filesystem::path& root,
                                                        const std::string& text) {
  std::string utf16;
  for (char c : text) utf16 += std::string{c, '\0'};
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.find(text) != std::string::npos || bytes.find(utf16) != std::string::npos)
      out.push_back(std::filesystem::relative(it->path(), root).string());
  }
  return out;
}

// A folder tree as an older build left it under umask 022: folders 0755, files 0644.
void write_open_file(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
  ::chmod(file.c_str(), 0644);
  for (auto p = file.parent_path(); p.filename() != "data" && p.filename() != "cache"; p = p.parent_path())
    ::chmod(p.c_str(), 0755);
}

std::string read_whole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

constexpr const char* kMainTitle = "Quorval";
constexpr const char* kScribeTitle = "Quorval Scribe";
constexpr const char* kTeachTitle = "Quorval is learning";

// Links go to the desktop's default handler for their scheme through GIO, so a machine without
// xdg-utils opens them too. The opening runs in a child of this binary (the test below) with an
// empty PATH and a private set of applications: GLib reads the data and configuration folders once
// per process.
constexpr const char* kLinkChildVariable = "QUORVAL_TEST_OPEN_LINK";

// Disabled so the suite's own run leaves it out; the test below starts it by name.
TEST(LinkOpeningChild, DISABLED_OpensTheAddressItIsGiven) {
  const char* url = std::getenv(kLinkChildVariable);
  ASSERT_NE(url, nullptr) << "started by LinkOpening only";
#ifdef QUORVAL_HAVE_GTK
  auto refused = shell::gtk::open_with_system_handler("file:///etc/passwd");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Not allowed to open url file:///etc/passwd");
  auto opened = shell::gtk::open_with_system_handler(url);
  ASSERT_TRUE(opened.has_value()) << opened.error();
#endif
}

TEST(LinkOpening, TheDesktopsHandlerGetsTheLinkWithoutXdgOpenOnThePath) {
  if (!desktop_shell_built()) GTEST_SKIP() << "built without the desktop shell";
  TempHome home;
  const auto& root = home.root();
  const auto empty_path = root / "empty-path";
  const auto applications = root / "data" / "applications";
  std::filesystem::create_directories(empty_path);
  std::filesystem::create_directories(applications);
  std::filesystem::create_directories(root / "no-system-data");
  // The handler: records the address it was given (builtins only, and programs by full path).
  const auto recorder = root / "record-url";
  const auto recorded = root / "url";
  std::ofstream(recorder) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << recorded.string()
                          << ".part' && exec /bin/mv '" << recorded.string() << ".part' '"
                          << recorded.string() << "'\n";
  ::chmod(recorder.c_str(), 0700);
  std::ofstream(applications / "quorval-test-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << recorder.string()
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
  const std::string defaults =
      "[Default Applications]\nx-scheme-handler/https=quorval-test-browser.desktop\n"
      "x-scheme-handler/http=quorval-test-browser.desktop\n";
  std::ofstream(applications / "mimeapps.list") << defaults;
  std::ofstream(root / "config" / "mimeapps.list") << defaults;

  const std::string url = "https://example.test/a?b=1&c=%20d#top";
  core::ProcessOptions child;
  child.program = std::filesystem::read_symlink("/proc/self/exe");
  child.args = {"--gtest_filter=LinkOpeningChild.DISABLED_OpensTheAddressItIsGiven",
                "--gtest_also_run_disabled_tests"};
  child.env = home.env();
  child.env.emplace_back("PATH", empty_path.string());
  child.env.emplace_back("XDG_DATA_DIRS", (root / "no-system-data").string());
  child.env.emplace_back("XDG_CONFIG_DIRS", (root / "no-system-data").string());
  child.env.emplace_back(kLinkChildVariable, url);
  child.stderr_mode = core::OutputMode::capture;
  child.kill_group_on_exit = false;  // the handler GIO started may still be writing
  auto ran = core::run_process(child);
  ASSERT_TRUE(ran.has_value()) << ran.error().message;
  ASSERT_EQ(ran->exit_code, 0) << ran->out << ran->err;
  EXPECT_NE(ran->out.find("[  PASSED  ] 1 test"), std::string::npos) << ran->out;
  ASSERT_TRUE(eventually(30s, [&] { return std::filesystem::exists(recorded); })) << "the handler never ran";
  std::ifstream in(recorded);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, url);
}

TEST(DesktopProgram, OpensTheMainWindowWithTheEmbeddedPageAndLeavesTheSmallWindowsUnmade) {
  REQUIRE_DESKTOP_SHELL();
  TempHome home;
  Program program(home, {}, "first.log");
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.logged("window main: page loaded", 40s)) << program.log();
  // The page is served before the set-up's work: the worker, the tray and the shortcut follow it
  // (unless the page took longer than the set-up may wait, which the log says).
  ASSERT_TRUE(program.logged("event loop ready", 20s)) << program.log();
  if (const std::string log = program.log(); log.find("set-up runs before it") == std::string::npos) {
    const auto loaded = log.find("window main: page loaded");
    const auto setup = log.find("set-up starting");
    const auto tray = log.find("tray quorval-tray created");  // the step after the worker's
    ASSERT_NE(setup, std::string::npos) << log;
    ASSERT_NE(tray, std::string::npos) << log;
    EXPECT_LT(loaded, setup) << log;
    EXPECT_LT(setup, tray) << log;
  }
  XWindow main;
  ASSERT_TRUE(eventually(10s, [&] { return (main = x_window(kMainTitle)).viewable; })) << program.log();
  EXPECT_GE(main.width, 300);
  EXPECT_TRUE(eventually(20s, [&] { return shows_rendered_page(main, home.root() / "shot.png"); }))
      << "the main window shows no rendered page";
  // The small windows are made when first shown: no window, no page until then.
  for (const char* line :
       {"window scribe-widget: made when first shown", "window teach-hud: made when first shown"})
    EXPECT_TRUE(program.logged(line, 1s)) << line;
  for (const char* title : {kScribeTitle, kTeachTitle}) EXPECT_FALSE(x_window(title).exists) << title;
  EXPECT_EQ(program.log().find("window scribe-widget: page loaded"), std::string::npos);
  EXPECT_EQ(web_processes_under(program.pid()), 1);
  EXPECT_EQ(program.terminate(), 0) << program.log();
}

TEST(DesktopProgram, BackgroundStartShowsNoWindowUntilASecondStartBringsTheMainWindowForward) {
  REQUIRE_DESKTOP_SHELL();
  TempHome home;
  Program program(home, {"--background"}, "first.log");
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.logged("event loop ready", 40s)) << program.log();
  ASSERT_TRUE(program.logged("window main: page loaded", 40s)) << program.log();
  for (const char* title : {kMainTitle, kScribeTitle, kTeachTitle})
    EXPECT_FALSE(x_window(title).viewable) << title;

  // Even a second start with "--background" brings the main window back, and ends at once.
  Program second(home, {"--background"}, "second.log");
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.wait_exit(15s), 0) << second.log();
  EXPECT_TRUE(eventually(10s, [&] { return x_window(kMainTitle).viewable; })) << program.log();
  EXPECT_EQ(second.log().find("window main: created"), std::string::npos) << "the second start made windows";
  EXPECT_EQ(program.terminate(), 0) << program.log();
}

// Started under the common umask 022, by a user who ran an older build before (whose engine kept
// its data in folders open to everyone) and by a new user: everything the program and its web
// processes make under the home, XDG and runtime folders is the user's alone, and the older build's
// data is now inside the private folders.
TEST(DesktopProgram, UnderUmask022WhatItAndItsWebProcessesWriteIsTheUsersAlone) {
  REQUIRE_DESKTOP_SHELL();
  for (bool older_layout : {false, true}) {
    SCOPED_TRACE(older_layout ? "after an older build" : "first start");
    TempHome home;
    const auto data = home.root() / "data", cache = home.root() / "cache";
    const std::string storage = "storage/older-entry", http_cache = "WebKitCache/older-entry";
    if (older_layout) {
      write_open_file(data / "quorval-desktop" / storage, "older storage salt");
      write_open_file(cache / "quorval-desktop" / http_cache, "older cache entry");
    }
    const mode_t test_umask = ::umask(022);
    Program program(home, {}, "program.log");
    ::umask(test_umask);
    ASSERT_TRUE(program.started());
    // The small windows are made when first shown; the main window's page is the one that loads.
    ASSERT_TRUE(program.logged("window main: page loaded", 40s)) << program.log();
    EXPECT_EQ(program.terminate(), 0) << program.log();

    for (const char* folder : {"home", "config", "data", "cache", "runtime"})
      EXPECT_EQ(open_to_others(home.root() / folder), std::vector<std::string>{}) << folder;
    EXPECT_TRUE(std::filesystem::is_directory(data / "ai.quorval.desktop" / "web" / "storage"));
    EXPECT_FALSE(std::filesystem::exists(data / "quorval-desktop"));
    EXPECT_FALSE(std::filesystem::exists(cache / "quorval-desktop"));
    if (older_layout) {
      EXPECT_EQ(read_whole(data / "ai.quorval.desktop" / "web" / storage), "older storage salt");
      EXPECT_EQ(read_whole(cache / "ai.quorval.desktop" / "web" / http_cache), "older cache entry");
      EXPECT_NE(program.log().find("The web view's data was moved from"), std::string::npos) << program.log();
    }
  }
}

// A loopback port nothing listens on now.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool accepts_on_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The web engine opens an inspector port in any program whose environment names one. Only the
// driver's automation flag lets it open, and then only on loopback and never as the HTTP inspector.
TEST(DesktopProgram, OpensTheInspectorPortOnlyForAutomationOnLoopback) {
  REQUIRE_DESKTOP_SHELL();
  struct Case {
    const char* name;
    bool automation;
    std::string host;  // empty: no address given
    bool starts;
    bool listens;
  };
  const Case cases[] = {
      {"no flag", false, "127.0.0.1", true, false},
      {"flag on loopback", true, "127.0.0.1", true, true},
      {"flag on every address", true, "0.0.0.0", false, false},
      {"flag without an address", true, "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    int port = free_port(), http_port = free_port();
    std::vector<std::pair<std::string, std::string>> env{
        {"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(http_port)}};
    if (!c.host.empty()) env.emplace_back("WEBKIT_INSPECTOR_SERVER", c.host + ":" + std::to_string(port));
    std::vector<std::string> args;
    if (c.automation) args.emplace_back("--automation");
    Program program(home, args, "program.log", env);
    ASSERT_TRUE(program.started());
    if (!c.starts) {
      EXPECT_EQ(program.wait_exit(15s), 2) << program.log();
      EXPECT_NE(program.log().find("automation needs the driver's inspector address on loopback"),
                std::string::npos)
          << program.log();
      EXPECT_FALSE(accepts_on_loopback(port));
      continue;
    }
    ASSERT_TRUE(program.logged("window main: page loaded", 40s)) << program.log();
    EXPECT_EQ(accepts_on_loopback(port), c.listens);
    EXPECT_FALSE(accepts_on_loopback(http_port));
    EXPECT_EQ(program.terminate(), 0) << program.log();
  }
}

#ifdef QUORVAL_HAVE_GTK

// ---- what a window's view may show (no display needed) ----

config::Authority own_and_development_origins() {
  config::Authority a;
  a.local_origins = {{"quorval", "localhost", std::nullopt}, {"http", "localhost", 1420}};
  return a;
}

TEST(PageGuard, OnlyTheProgramsOwnPagesLoadAndWebLinksGoOutside) {
  using V = shell::gtk::NavigationVerdict;
  using K = shell::gtk::NavigationAsk::Kind;
  const auto authority = own_and_development_origins();
  struct Case {
    const char* uri;
    K kind;
    V verdict;
    bool links_open = true;
    shell::LinkClick click = {};
  };
  shell::LinkClick alt;
  alt.alt = true;
  shell::LinkClick middle;
  middle.button = 1;
  shell::LinkClick ctrl;
  ctrl.ctrl = true;
  const Case cases[] = {
      {"quorval://localhost/index.html", K::other, V::allow},
      {"QUORVAL://LOCALHOST/consultations/7", K::link, V::allow},
      {"http://localhost:1420/", K::other, V::allow},
      // The program opens no second view, not even of its own page.
      {"quorval://localhost/index.html", K::new_window, V::refuse},
      // Another host of the scheme, a port, user information: not the program's origin.
      {"quorval://evil.example/index.html", K::other, V::refuse},
      {"quorval://localhost:8080/index.html", K::other, V::refuse},
      {"quorval://user@localhost/index.html", K::other, V::refuse},
      {"http://localhost:1421/", K::other, V::refuse},
      // Files and every other scheme, however the navigation came.
      {"file:///etc/passwd", K::other, V::refuse},
      {"FILE:///etc/passwd", K::link, V::refuse},
      {"file:///etc/passwd", K::new_window, V::refuse},
      {"javascript:alert(1)", K::link, V::refuse},
      {"ftp://example.com/", K::link, V::refuse},
      {"ghelp:quorval", K::other, V::refuse},
      {"about:config", K::other, V::refuse},
      {"", K::other, V::refuse},
      // A web address reached by script, redirect or form never loads, nor is it opened for the page.
      {"https://evil.example/session-expired", K::other, V::refuse},
      {"http://127.0.0.1:8001/", K::other, V::refuse},
      // A link the user clicked goes to the system's browser, even a plain click without "_blank".
      {"https://example.com/help", K::link, V::open_outside},
      {"HTTP://example.com/", K::link, V::open_outside, true, ctrl},
      {"mailto:care@example.com", K::link, V::open_outside},
      {"tel:+15551234", K::new_window, V::open_outside},
      {"https://example.com/", K::new_window, V::open_outside},
      {"https://example.com/", K::link, V::refuse, true, alt},
      {"https://example.com/", K::link, V::refuse, true, middle},
      {"https://example.com/", K::link, V::refuse, false},
      {"https://example.com/", K::new_window, V::refuse, false},
      // Inert frame documents are the content-security policy's to judge; as links they go nowhere.
      {"about:blank", K::other, V::allow},
      {"about:srcdoc", K::other, V::allow},
      {"blob:quorval://localhost/0f6c", K::other, V::allow},
      {"data:text/html,<p>x</p>", K::other, V::allow},
      {"data:text/html,<p>x</p>", K::link, V::refuse},
      {"blob:quorval://localhost/0f6c", K::new_window, V::refuse},
  };
  for (const auto& c : cases) {
    shell::gtk::NavigationAsk ask{c.uri, c.kind, c.click, c.links_open};
    EXPECT_EQ(shell::gtk::decide_navigation(authority, ask), c.verdict)
        << c.uri << " kind " << static_cast<int>(c.kind) << " links_open " << c.links_open;
  }
  // The main frame itself: the own origin only, never an inert document.
  for (const char* uri : {"quorval://localhost/", "quorval://localhost/index.html?widget=1"})
    EXPECT_TRUE(shell::gtk::main_frame_allowed(authority, uri)) << uri;
  for (const char* uri : {"about:blank", "data:text/html,x", "blob:quorval://localhost/1",
                          "file:///etc/passwd", "https://example.com/", ""})
    EXPECT_FALSE(shell::gtk::main_frame_allowed(authority, uri)) << uri;
}

TEST(PageGuard, TheContextMenuKeepsEditingAndCopyingButNothingThatOpensOrDownloads) {
  for (auto action :
       {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK, WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK, WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
        WEBKIT_CONTEXT_MENU_ACTION_STOP, WEBKIT_CONTEXT_MENU_ACTION_RELOAD,
        WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT, WEBKIT_CONTEXT_MENU_ACTION_CUSTOM,
        WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION})
    EXPECT_FALSE(shell::gtk::context_menu_action_kept(action)) << action;
  for (auto action : {WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
                      WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS,
                      WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD})
    EXPECT_TRUE(shell::gtk::context_menu_action_kept(action)) << action;

  // The menu the engine offers on a link in an editable page, pruned.
  auto item = [](WebKitContextMenuAction a) { return webkit_context_menu_item_new_from_stock_action(a); };
  WebKitContextMenu* sub = webkit_context_menu_new();
  webkit_context_menu_append(sub, item(WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT));
  WebKitContextMenu* menu = webkit_context_menu_new();
  for (auto a :
       {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK, WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD})
    webkit_context_menu_append(menu, item(a));
  webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
  webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
  webkit_context_menu_append(menu, item(WEBKIT_CONTEXT_MENU_ACTION_COPY));
  webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
  webkit_context_menu_append(menu, item(WEBKIT_CONTEXT_MENU_ACTION_GO_BACK));
  webkit_context_menu_append(menu, webkit_context_menu_item_new_with_submenu("More", sub));
  shell::gtk::prune_context_menu(menu);
  std::vector<std::string> left;
  for (GList* l = webkit_context_menu_get_items(menu); l != nullptr; l = l->next) {
    auto* i = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    left.push_back(webkit_context_menu_item_is_separator(i)
                       ? "-"
                       : std::to_string(static_cast<int>(webkit_context_menu_item_get_stock_action(i))));
  }
  EXPECT_EQ(left, (std::vector<std::string>{std::to_string(WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD),
                                            "-", std::to_string(WEBKIT_CONTEXT_MENU_ACTION_COPY)}));
  g_object_unref(menu);
}

TEST(PageGuard, CrashesReloadAfterADoublingWaitAndTheThirdInAMinuteStopsThem) {
  using shell::gtk::CrashHistory;
  using std::chrono::milliseconds;
  const shell::gtk::CrashPolicy policy;  // 1 s doubling to 60 s; three within a minute stop
  const auto t0 = CrashHistory::Clock::time_point{} + std::chrono::hours(1);
  struct Step {
    std::chrono::seconds at;  // after t0
    bool reload;
    milliseconds delay;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a crash loop", {{0s, true, 1000ms}, {1s, true, 2000ms}, {3s, false, 0ms}, {4s, false, 0ms}}},
      {"three spread over more than a minute",
       {{0s, true, 1000ms}, {30s, true, 2000ms}, {61s, true, 4000ms}, {90s, false, 0ms}}},
      {"crashes a while apart keep doubling to the cap",
       {{0s, true, 1000ms},
        {40s, true, 2000ms},
        {110s, true, 4000ms},
        {180s, true, 8000ms},
        {250s, true, 16000ms},
        {320s, true, 32000ms},
        {390s, true, 60000ms},
        {460s, true, 60000ms}}},
      {"a crash long after the last starts again at 1 s", {{0s, true, 1000ms}, {3600s, true, 1000ms}}},
  };
  for (const auto& c : cases) {
    CrashHistory history;
    for (const auto& s : c.steps) {
      auto step = history.on_crash(t0 + s.at, policy);
      EXPECT_EQ(step.reload, s.reload) << c.name << " at " << s.at.count();
      if (s.reload) {
        EXPECT_EQ(step.delay, s.delay) << c.name << " at " << s.at.count();
      }
    }
  }
}

// The whole program in this process, with its pages driven through the shell's test access.
class InProcessProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "no display (run under xvfb-run)";
    for (const auto& [k, v] : home_.env()) ::setenv(k.c_str(), v.c_str(), 1);
  }

  // Runs the program on this thread (GTK's) while `drive` runs on another; the program ends when
  // `drive` returns.
  void run_program(const std::function<void(const shell::AppHandle&)>& drive,
                   shell::gtk::GtkOptions options = {}) {
    std::shared_ptr<shell::Shell> shell = std::make_shared<shell::gtk::GtkShell>(options);
    std::thread driver;
    RunOptions run;
    run.shell = shell;
    run.on_built = [&](const shell::AppHandle& app) {
      driver = std::thread([app, &drive] {
        drive(app);
        app->request_exit(0);
      });
    };
    auto code = run_app(std::move(run));
    if (driver.joinable()) driver.join();
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, 0);
  }

  static std::string eval(const shell::AppHandle& app, const std::string& label, const std::string& body) {
    auto r = shell::gtk::evaluate_in_window(app, label, body, 20s);
    return r ? *r : "error: " + r.error();
  }

  static bool wait_for_runtime(const shell::AppHandle& app, const std::string& label) {
    return eventually(
        40s, [&] { return eval(app, label, "return typeof window.__QUORVAL_INTERNALS__;") == "\"object\""; });
  }

  TempHome home_;
};

// The program's messages come on the page's own stream, whole and in order, also past what its socket
// holds at once; no script is run for them, and no address but the page's own opens that stream.
TEST_F(InProcessProgram, MessagesComeOnThePagesStreamInOrderAndNoOtherAddressOpensIt) {
  run_program([&](const shell::AppHandle& app) {
    ASSERT_TRUE(wait_for_runtime(app, "main"));
    ASSERT_TRUE(eventually(20s, [&] {
      auto d = shell::gtk::window_delivery(app, "main", 5s);
      return d && d->stream_open;
    }));
    ASSERT_EQ(eval(app, "main",
                   "window.__seq = []; await window.__QUORVAL_INTERNALS__.listen('test://seq', (e) => "
                   "window.__seq.push(typeof e.payload === 'string' ? e.payload.length : e.payload));"
                   "return true;"),
              "true");
    auto before = shell::gtk::window_delivery(app, "main", 5s);
    ASSERT_TRUE(before);
    const std::string big(600 * 1024, 'x');
    for (int i = 0; i < 300; ++i)
      ASSERT_TRUE(app->emit("test://seq", i == 150 ? core::JsonValue(big) : core::JsonValue(i)));
    const std::string in_order =
        "const s = window.__seq; return s.length === 300 && s.every((v, i) => v === (i === 150 ? 614400 : "
        "i));";
    EXPECT_TRUE(eventually(20s, [&] { return eval(app, "main", in_order) == "true"; }))
        << eval(app, "main", "return window.__seq.length;");
    auto after = shell::gtk::window_delivery(app, "main", 5s);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->stream_open);
    EXPECT_EQ(after->by_script, before->by_script);

    // A guessed token, none, or another window's path is refused; the page's own stream stays.
    for (const char* path : {"/__runtime/events/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "/__runtime/events/"}) {
      EXPECT_EQ(eval(app, "main",
                     std::string("try { await fetch('") + path +
                         "'); return 'opened'; } catch (e) { return 'refused'; }"),
                "\"refused\"")
          << path;
    }
    ASSERT_TRUE(app->emit("test://seq", core::JsonValue(300)));
    EXPECT_TRUE(eventually(10s, [&] { return eval(app, "main", "return window.__seq.length;") == "301"; }));
    auto last = shell::gtk::window_delivery(app, "main", 5s);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->by_script, before->by_script);
  });
}

// The resident memory of the engine's web processes under this one, in bytes.
std::size_t web_process_memory() {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    pid_t pid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    if (pid <= 0) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= line.size()) continue;
    name[pid] = line.substr(open + 1, close - open - 1);
    parent[pid] = static_cast<pid_t>(std::atoi(line.c_str() + close + 4));
  }
  std::size_t total = 0;
  for (const auto& [pid, comm] : name) {
    if (!comm.starts_with("WebKitWebProc")) continue;
    pid_t p = pid;
    while (p > 1 && p != ::getpid()) p = parent.count(p) ? parent[p] : 0;
    if (p != ::getpid()) continue;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmRSS:")) total += std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    }
  }
  return total;
}

// A page whose script stops while much is sent to it: the program keeps no more than the stream's
// window out with the page, holds the page's calls meanwhile, and loses nothing. When the page stays
// stopped past the stall deadline the stream is given up: what the page had not taken comes by script
// in order, once each, and the held calls are refused.
TEST_F(InProcessProgram, APageThatStopsReadingHoldsNoMoreThanTheWindowAndEveryMessageAndCallIsSettled) {
  constexpr int kEvents = 160;
  constexpr int kCalls = 400;
  constexpr std::size_t kEventSize = 256 * 1024;  // 40 MB in all
  struct Case {
    std::chrono::milliseconds stall;
    bool given_up;
  };
  // Stopped for 3 s, its calls posted at 0.8 s: given up at about 1.5 s, those calls are refused.
  for (const auto& c : {Case{30s, false}, Case{1500ms, true}}) {
    SCOPED_TRACE(c.given_up ? "given up" : "kept");
    shell::gtk::GtkOptions options;
    options.page_stream = {.window = 1024 * 1024, .cap = 64 * 1024 * 1024, .stall = c.stall};
    run_program(
        [&](const shell::AppHandle& app) {
          ASSERT_TRUE(wait_for_runtime(app, "main"));
          ASSERT_TRUE(eventually(20s, [&] {
            auto d = shell::gtk::window_delivery(app, "main", 5s);
            return d && d->stream_open;
          }));
          // On "stop" the page's script posts its calls and then runs for 3 s without yielding.
          ASSERT_EQ(
              eval(app, "main",
                   "const q = window.__QUORVAL_INTERNALS__; window.__seq = []; window.__calls = [];"
                   "await q.listen('test://load', (e) => window.__seq.push(JSON.parse(e.payload.slice(0, "
                   "12))));"
                   "await q.listen('test://stop', () => {"
                   "  const start = Date.now(); window.__stopped = [start, start + 3000];"
                   "  while (Date.now() < start + 800) {}"
                   "  for (let i = 0; i < " +
                       std::to_string(kCalls) +
                       "; ++i) {"
                       "    const settled = { v: 'waiting' }; window.__calls.push(settled);"
                       "    q.invoke('plugin:window|is_visible', { label: 'main' }).then("
                       "      () => { settled.v = 'answered'; }, (e) => { settled.v = 'refused: ' + e; });"
                       "  }"
                       "  while (Date.now() < start + 3000) {}"
                       "});"
                       "return true;"),
              "true");
          auto before = shell::gtk::window_delivery(app, "main", 5s);
          ASSERT_TRUE(before);
          std::size_t base = web_process_memory();
          ASSERT_GT(base, 0u);
          // Made first, so that all of it waits for the page well before the page's calls come.
          std::vector<core::JsonValue> payloads;
          for (int i = 0; i < kEvents; ++i) {
            std::string payload = std::to_string(1000000000 + i) + "  ";  // 12 characters
            payload.resize(kEventSize, 'x');
            payloads.emplace_back(std::move(payload));
          }
          ASSERT_TRUE(app->emit("test://stop", core::JsonValue(nullptr)));
          for (const auto& payload : payloads) ASSERT_TRUE(app->emit("test://load", payload));
          // Sampled on the page's own clock, so that only what the page holds while stopped counts
          // (once it reads again its garbage grows for a while).
          auto now_ms = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
          };
          const auto all_sent = now_ms();
          std::vector<std::pair<std::int64_t, std::size_t>> samples;
          for (auto until = Clock::now() + 3500ms; Clock::now() < until; std::this_thread::sleep_for(50ms))
            samples.emplace_back(now_ms(), web_process_memory());
          auto stopped = nlohmann::json::parse(eval(app, "main", "return window.__stopped || null;"));
          ASSERT_TRUE(stopped.is_array());
          std::size_t peak = 0, late = 0;
          for (const auto& [at, bytes] : samples) {
            if (at < stopped[0].get<std::int64_t>() || at > stopped[1].get<std::int64_t>()) continue;
            peak = std::max(peak, bytes);
            if (at >= all_sent) ++late;
          }
          ASSERT_GT(late, 3u) << "the page was not stopped while all was sent";
          if (!c.given_up) {
            // Against 40 MB sent; the window is 1 MB.
            EXPECT_LT(peak, base + 24 * 1024 * 1024) << "base " << base << " peak " << peak;
          }
          const std::string settled =
              "const s = window.__seq, c = window.__calls;"
              "return s.length >= " +
              std::to_string(kEvents) + " && c.length === " + std::to_string(kCalls) +
              " && c.every((x) => x.v !== 'waiting');";
          EXPECT_TRUE(eventually(30s, [&] { return eval(app, "main", settled) == "true"; })) << eval(
              app, "main",
              "return [window.__seq.length, window.__calls.filter((x) => x.v === 'waiting').length];");
          EXPECT_EQ(eval(app, "main",
                         "return window.__seq.length === " + std::to_string(kEvents) +
                             " && window.__seq.every((v, i) => v === 1000000000 + i);"),
                    "true");
          auto outcomes =
              eval(app, "main",
                   "const n = {}; for (const x of window.__calls) n[x.v] = (n[x.v] || 0) + 1; return n;");
          auto after = shell::gtk::window_delivery(app, "main", 5s);
          ASSERT_TRUE(after);
          if (c.given_up) {
            EXPECT_FALSE(after->stream_open);
            EXPECT_GT(after->by_script, before->by_script);
            EXPECT_NE(outcomes.find("The window stopped taking the program's answers; try again."),
                      std::string::npos)
                << outcomes;
          } else {
            EXPECT_TRUE(after->stream_open);
            EXPECT_EQ(after->by_script, before->by_script);
            EXPECT_EQ(outcomes, "{\"answered\":" + std::to_string(kCalls) + "}");
          }
        },
        options);
  }
}

TEST_F(InProcessProgram, PagesCallTheProgramAndReceiveItsEventsUnderThePermissionTables) {
  run_program([&](const shell::AppHandle& app) {
    // The small windows are made by their first show, as the main window's page asks for it.
    ASSERT_TRUE(wait_for_runtime(app, "main"));
    for (const char* label : {"scribe-widget", "teach-hud"}) {
      EXPECT_EQ(eval(app, "main",
                     "return await window.__QUORVAL_INTERNALS__.invoke('plugin:window|show', {label: '" +
                         std::string(label) + "'});"),
                "null")
          << label;
    }
    for (const char* label : {"main", "scribe-widget", "teach-hud"}) {
      ASSERT_TRUE(wait_for_runtime(app, label)) << label;
      EXPECT_EQ(eval(app, label, "return window.__QUORVAL_INTERNALS__.windowLabel;"),
                "\"" + std::string(label) + "\"");
      EXPECT_EQ(eval(app, label, "return window.__QUORVAL_DESKTOP__;"), "true");
    }

    // An own command reaches the dispatcher from any window, and its answer comes back.
    for (const char* label : {"main", "teach-hud"}) {
      EXPECT_EQ(eval(app, label,
                     "const r = await window.__QUORVAL_INTERNALS__.invoke('list_audio_sources', {});"
                     "return [r.length, r[0].pid, r[0].name];"),
                "[1,0,\"System audio (all output)\"]")
          << label;
    }
    const std::string rejection =
        "try { await window.__QUORVAL_INTERNALS__.invoke(%CMD%, %ARGS%); return 'allowed'; } catch (e) { "
        "return e; }";
    auto attempt = [&](const std::string& label, const std::string& command, const std::string& args) {
      std::string body = rejection;
      body.replace(body.find("%CMD%"), 5, "'" + command + "'");
      body.replace(body.find("%ARGS%"), 6, args);
      return eval(app, label, body);
    };
    EXPECT_EQ(attempt("main", "no_such_command", "{}"), "\"Command no_such_command not found\"");
    EXPECT_EQ(
        attempt("main", "worker_drain", "{}"),
        "\"invalid args `timeoutMs` for command `worker_drain`: command worker_drain missing required key "
        "timeoutMs\"");

    // The teach HUD's tables grant no store, HTTP, notification, opener, process or zoom command.
    struct Refused {
      const char* command;
      const char* args;
    };
    for (const auto& r :
         {Refused{"plugin:store|get", "{key: 'k'}"},
          Refused{"plugin:credentials|get", "{key: 'session_token'}"},
          Refused{"plugin:http|fetch",
                  "{request: {method: 'GET', url: 'https://example.com/', headers: [], body: null}}"},
          Refused{"plugin:notification|notify", "{title: 't'}"},
          Refused{"plugin:opener|open_url", "{url: 'https://example.com/'}"},
          Refused{"plugin:process|restart", "{}"}, Refused{"plugin:window|set_zoom", "{value: 2}"}}) {
      EXPECT_EQ(attempt("teach-hud", r.command, r.args),
                "\"Command " + std::string(r.command) + " not allowed by ACL\"");
    }
    // The scribe widget may not close, minimise or make anything full screen.
    for (const char* command :
         {"plugin:window|close", "plugin:window|minimize", "plugin:window|set_fullscreen"}) {
      EXPECT_EQ(attempt("scribe-widget", command, "{value: true}"),
                "\"Command " + std::string(command) + " not allowed by ACL\"");
    }
    EXPECT_EQ(attempt("teach-hud", "plugin:window|labels", "{}"), "\"allowed\"");
    EXPECT_EQ(eval(app, "scribe-widget",
                   "return await window.__QUORVAL_INTERNALS__.invoke('plugin:window|labels', {});"),
              "[\"main\",\"scribe-widget\",\"teach-hud\"]");

    // The page's store is kept in "app-data.json" at once.
    EXPECT_EQ(
        eval(app, "main",
             "await window.__QUORVAL_INTERNALS__.invoke('plugin:store|set', {key: 'k', value: {n: [1, 2]}});"
             "return await window.__QUORVAL_INTERNALS__.invoke('plugin:store|get', {key: 'k'});"),
        "{\"n\":[1,2]}");
    EXPECT_TRUE(std::filesystem::exists(home_.root() / "data" / "ai.quorval.desktop" / "app-data.json"));

    // Events of the program reach every window; a page's event carries the window it came from.
    const char* subscribe =
        "window.__got = []; await window.__QUORVAL_INTERNALS__.listen('test://ping', (e) => "
        "window.__got.push(e));"
        "return true;";
    for (const char* label : {"main", "scribe-widget", "teach-hud"})
      ASSERT_EQ(eval(app, label, subscribe), "true");
    ASSERT_TRUE(app->emit("test://ping", core::JsonValue("hello")));
    for (const char* label : {"main", "scribe-widget", "teach-hud"}) {
      EXPECT_TRUE(eventually(10s,
                             [&] {
                               return eval(app, label, "return window.__got;") ==
                                      "[{\"event\":\"test://ping\",\"payload\":\"hello\"}]";
                             }))
          << label << ": " << eval(app, label, "return window.__got;");
    }
    EXPECT_EQ(
        eval(app, "scribe-widget",
             "return await window.__QUORVAL_INTERNALS__.invoke('plugin:event|emit', {event: 'test://ping', "
             "payload: 2});"),
        "null");
    EXPECT_TRUE(eventually(10s, [&] {
      return eval(app, "main", "return window.__got[1];") ==
             "{\"event\":\"test://ping\",\"payload\":2,\"windowLabel\":\"scribe-widget\"}";
    })) << eval(app, "main", "return window.__got;");

    // The pages come from the program's own scheme with the content-security policy; an unknown path
    // serves the main page.
    EXPECT_EQ(eval(app, "main",
                   "const r = await fetch('/no/such/route'); const csp = "
                   "r.headers.get('content-security-policy') || '';"
                   "return [r.status, (await r.text()).includes('id=\"root\"'), csp.includes(\"default-src "
                   "'self'\")];"),
              "[200,true,true]");
  });
}

// A hostile page of the test's own server: it sends itself to a file of this computer and to
// another origin. The main window never loads it, whichever way the page tries; and a page process
// that keeps dying is reloaded with the window's own page a bounded number of times, then a sentence
// takes its place.
TEST_F(InProcessProgram, TheMainWindowShowsOnlyTheProgramsPagesAndACrashLoopEndsInASentence) {
  test::TestServer hostile;
  const std::string foreign = hostile.base_url("localhost");
  hostile.route("GET", "/",
                test::Route{200,
                            {{"Content-Type", "text/html"}},
                            "<form>Your session expired. Password: <input></form><script>"
                            "setTimeout(() => { location = 'file:///etc/passwd'; }, 10);</script>"});
  hostile.route("GET", "/to-file", test::Route{302, {{"Location", "file:///etc/passwd"}}, ""});
  hostile.route("GET", "/elsewhere", test::Route{302, {{"Location", foreign + "/"}}, ""});
  shell::gtk::GtkOptions options;
  options.crash_policy.first_delay = 20ms;  // the waits are the policy's; the test needs no 1 s
  options.crash_policy.window = 10min;      // three crashes count as a loop however slow the machine
  run_program(
      [&](const shell::AppHandle& app) {
        ASSERT_TRUE(wait_for_runtime(app, "main"));
        const std::string own = eval(app, "main", "return location.href;");
        ASSERT_TRUE(own.starts_with("\"quorval://localhost/")) << own;
        auto stays_home = [&] {
          return eval(app, "main", "return location.href;") == own && hostile.requests().empty();
        };
        for (const std::string& target : {foreign + "/", foreign + "/to-file", foreign + "/elsewhere",
                                          std::string("file:///etc/passwd")}) {
          for (const char* how : {"location.href = '%';", "window.open('%', '_self');",
                                  "const f = document.createElement('form'); f.action = '%'; "
                                  "document.body.append(f); f.submit();"}) {
            std::string script(how);
            script.replace(script.find('%'), 1, target);
            eval(app, "main", script + " return true;");
            // A navigation that got out would reach the test's server within moments.
            EXPECT_FALSE(eventually(1500ms, [&] { return !stays_home(); })) << how << " " << target;
          }
        }
        EXPECT_TRUE(hostile.requests().empty());
        ASSERT_EQ(eval(app, "main", "return typeof window.__QUORVAL_INTERNALS__;"), "\"object\"");

        // The page's process dies again and again: the own page comes back twice, then the sentence.
        for (int crash = 1; crash <= 3; ++crash) {
          ASSERT_TRUE(eventually(40s, [&] { return web_processes_under(::getpid()) == 1; })) << crash;
          if (crash > 1) {
            ASSERT_TRUE(wait_for_runtime(app, "main")) << crash;
            EXPECT_EQ(eval(app, "main", "return location.href;"), own) << crash;
          }
          ASSERT_EQ(eval(app, "main", "location.href = 'quorval://localhost/consultations/1'; return true;"),
                    "true");
          ASSERT_TRUE(eventually(
              20s, [&] { return eval(app, "main", "return location.pathname;") == "\"/consultations/1\""; }));
          for (pid_t pid : web_processes_of(::getpid())) ::kill(pid, SIGKILL);
        }
        EXPECT_TRUE(eventually(20s, [&] {
          return shell::gtk::window_notice(app, "main", 5s).value_or("") ==
                 "Quorval's page stopped working. Restart Quorval.";
        }));
        // No fourth page process is started.
        EXPECT_FALSE(eventually(1500ms, [&] { return web_processes_under(::getpid()) > 0; }));
      },
      options);
}

TEST_F(InProcessProgram, AWidgetMadeLateShowsTheRecordingStateSentBeforeIt) {
  run_program([&](const shell::AppHandle& app) {
    ASSERT_TRUE(wait_for_runtime(app, "main"));
    EXPECT_EQ(eval(app, "scribe-widget", "return 1;"), "error: no window scribe-widget");
    EXPECT_EQ(
        eval(app, "main", "return await window.__QUORVAL_INTERNALS__.invoke('plugin:window|labels', {});"),
        "[\"main\",\"scribe-widget\",\"teach-hud\"]");
    // The main window's recording sends its state while the widget does not exist yet; a hide of the
    // window that was never made leaves it unmade.
    const std::string emit =
        "for (const elapsed of [41, 42]) await window.__QUORVAL_INTERNALS__.invoke('plugin:event|emit', "
        "{event: 'scribe:state', payload: {status: 'live', elapsed, mic: 0.5, far: 0, mode: 'virtual'}});"
        "await window.__QUORVAL_INTERNALS__.invoke('plugin:event|emit', {event: 'test://ping', payload: 1});"
        "await window.__QUORVAL_INTERNALS__.invoke('plugin:window|hide', {label: 'scribe-widget'});"
        "return await window.__QUORVAL_INTERNALS__.invoke('plugin:window|is_visible', {label: "
        "'scribe-widget'});";
    ASSERT_EQ(eval(app, "main", emit), "false");
    EXPECT_EQ(eval(app, "scribe-widget", "return 1;"), "error: no window scribe-widget");

    ASSERT_EQ(eval(app, "main",
                   "return await window.__QUORVAL_INTERNALS__.invoke('plugin:window|show', {label: "
                   "'scribe-widget'});"),
              "null");
    ASSERT_TRUE(wait_for_runtime(app, "scribe-widget"));
    // A listener of the state gets the last one sent, once; an event that is no state is not replayed.
    ASSERT_EQ(eval(app, "scribe-widget",
                   "window.__got = []; const rt = window.__QUORVAL_INTERNALS__;"
                   "await rt.listen('scribe:state', (e) => window.__got.push(e));"
                   "await rt.listen('test://ping', (e) => window.__got.push(e)); return true;"),
              "true");
    const char* heard =
        "return window.__got.map((e) => [e.event, e.payload.status, e.payload.elapsed, e.windowLabel]);";
    EXPECT_TRUE(eventually(10s, [&] {
      return eval(app, "scribe-widget", heard) == R"([["scribe:state","live",42,"main"]])";
    })) << eval(app, "scribe-widget", "return window.__got;");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(eval(app, "scribe-widget", "return window.__got.length;"), "1");
    // The widget's own page, when the interface is built in, shows that state without a newer one.
    if (config::embedded_assets_origin() == "quorval-desktop/ui/dist") {
      EXPECT_TRUE(eventually(10s, [&] {
        return eval(
                   app, "scribe-widget",
                   "const p = document.querySelector('.scribe-pill');"
                   "return p ? [p.dataset.status, p.querySelector('.scribe-elapsed').textContent] : null;") ==
               R"(["live","00:42"])";
      })) << eval(app, "scribe-widget", "return document.body.innerHTML.slice(0, 400);");
    }
    // Its page shares the main window's web process.
    EXPECT_EQ(web_processes_under(::getpid()), 1);
  });
}

// The real page answers the program's quit question through the real bridge, long before the
// deadline: with nothing to lose there (no one signed in, nothing recorded, no draft) Quit ends the
// program without a dialog.
TEST_F(InProcessProgram, QuitAsksThePageWhichAnswersAtOnce) {
  if (config::embedded_assets_origin() != "quorval-desktop/ui/dist")
    GTEST_SKIP() << "the web interface is not built in";
  core::LogCapture log("quorval_desktop_lib::worker::tray");
  run_program([&](const shell::AppHandle& app) {
    ASSERT_TRUE(wait_for_runtime(app, "main"));
    // The page's first screen is drawn after its quit listener is in place.
    ASSERT_TRUE(eventually(40s, [&] {
      return eval(app, "main", "return document.getElementById('root')?.childElementCount > 0;") == "true";
    }));
    app::tray::confirm_quit(app);
    EXPECT_TRUE(eventually(10s, [&] {
      return log.contains("the window answered the quit question (recording: false, unsaved: false)");
    }));
    EXPECT_FALSE(log.contains("did not answer"));
  });
}

TEST_F(InProcessProgram, PagesFetchThroughTheProgramWithinTheirAddressScopes) {
  // A development server's port on this computer is anyone's (another user may listen there): a
  // release's page reaches it neither through the program nor on its own. The configured service is
  // reached through the program (ThePageTalksToTheServiceNamedOnTheCommandLine).
  test::TestServer server({.port = 8001});
  server.route("GET", "/api/ping", test::Route{200, {{"X-Served", "local"}}, "pong from the service"});
  run_program([&](const shell::AppHandle& app) {
    ASSERT_TRUE(wait_for_runtime(app, "main"));
    const char* fetch =
        "const rt = window.__QUORVAL_INTERNALS__; const parts = [];"
        "let ended; const done = new Promise((r) => { ended = r; });"
        "const ch = rt.createChannel((m) => { if (m.kind === 'chunk') parts.push(atob(m.data)); else "
        "ended(m.kind); });"
        "const head = await rt.invoke('plugin:http|fetch', {request: {method: 'GET', url: '%URL%', headers: "
        "[['Accept', 'text/plain']], body: null}, onEvent: '__CHANNEL__:' + ch});"
        "const end = await done; rt.closeChannel(ch);"
        "const served = head.headers.find(([n]) => n.toLowerCase() === 'x-served');"
        "return [head.status, head.statusText, served && served[1], parts.join(''), end];";
    auto with_url = [&](const std::string& url) {
      std::string body = fetch;
      body.replace(body.find("%URL%"), 5, url);
      return eval(app, "main", body);
    };
    EXPECT_EQ(with_url("http://127.0.0.1:8001/api/ping"),
              "error: url not allowed on the configured scope: http://127.0.0.1:8001/api/ping");
    EXPECT_EQ(
        eval(app, "main",
             "try { await fetch('http://127.0.0.1:8001/api/ping'); return 'reached'; } catch (e) { return "
             "'refused'; }"),
        "\"refused\"");

    // A port the tables do not list is refused before any connection is made.
    EXPECT_EQ(
        eval(app, "main",
             "try { await window.__QUORVAL_INTERNALS__.invoke('plugin:http|fetch', {request: {method: 'GET', "
             "url: 'http://localhost:8002/', headers: [], body: null}, onEvent: '__CHANNEL__:1'}); return "
             "'allowed'; } catch (e) { return e; }"),
        "\"url not allowed on the configured scope: http://localhost:8002/\"");
    EXPECT_TRUE(server.requests().empty());
  });
}

// One release binary pointed at a service on this computer: the page learns the address from the
// program, its HTTP goes there through the program, and so do its sockets: the engine may open none
// of its own (another user may hold the address), and the program's reach exactly that address,
// with the credential in the upgrade's Authorization field.
TEST_F(InProcessProgram, ThePageTalksToTheServiceNamedOnTheCommandLine) {
  test::TestServer service;
  service.route("GET", "/api/v1/health", test::Route{200, {{"Content-Type", "application/json"}}, "{}"});
  service.websocket("/api/v1/events",
                    test::WsScript{{}, {}, {}, false, {test::WsSendText{"hello page"}, test::WsSilence{}}});
  test::TestServer other_service;
  other_service.websocket("/api/v1/events", test::WsScript{{}, {}, {}, false, {test::WsSilence{}}});
  shell::gtk::GtkOptions options;
  std::shared_ptr<shell::Shell> shell = std::make_shared<shell::gtk::GtkShell>(options);
  std::thread driver;
  RunOptions run;
  run.shell = shell;
  run.args = {"--service-address=" + service.base_url()};
  run.on_built = [&](const shell::AppHandle& app) {
    driver = std::thread([app, &service, &other_service] {
      EXPECT_TRUE(wait_for_runtime(app, "main"));
      // Compared as values: the page reads fields, not their order.
      EXPECT_EQ(nlohmann::json::parse(eval(app, "main", "return window.__QUORVAL_INTERNALS__.service;")),
                (nlohmann::json{{"apiBaseUrl", service.base_url() + "/api/v1"},
                                {"listenUrl", service.ws_base_url() + "/v1/listen"},
                                {"wsBaseUrl", service.ws_base_url() + "/api/v1"}}));
      EXPECT_EQ(
          eval(app, "main",
               "const rt = window.__QUORVAL_INTERNALS__; let ended; const done = new Promise((r) => "
               "{ ended = r; }); const ch = rt.createChannel((m) => { if (m.kind !== 'chunk') "
               "ended(m.kind); }); const head = await rt.invoke('plugin:http|fetch', {request: {method: "
               "'GET', url: rt.service.apiBaseUrl + '/health', headers: [], body: null}, onEvent: "
               "'__CHANNEL__:' + ch}); await done; return head.status;"),
          "200");
      // The program's socket: open, the service's first message on the channel, then closed.
      EXPECT_EQ(eval(app, "main", R"JS(
        const rt = window.__QUORVAL_INTERNALS__;
        let first;
        const heard = new Promise((r) => { first = r; });
        const ch = rt.createChannel((m) => { if (m.kind === 'message') first(m.text); });
        const { sid } = await rt.invoke('plugin:websocket|connect',
          {url: rt.service.wsBaseUrl + '/events', authorization: 'Bearer tok-page', onEvent: '__CHANNEL__:' + ch});
        const text = await heard;
        await rt.invoke('plugin:websocket|close', {sid, code: 1000});
        return typeof sid + ' ' + text;)JS"),
                "\"number hello page\"");
      // The engine's own socket is not in the page's policy, to the service or anywhere else.
      for (const auto& url : {service.ws_base_url(), other_service.ws_base_url()}) {
        const std::string own = "const url = '" + url + "/api/v1/events';" + R"JS(
          try {
            const ws = new WebSocket(url);
            return await new Promise((r) => {
              ws.onopen = () => { ws.close(); r('open'); };
              ws.onerror = () => r('refused');
            });
          } catch (e) { return 'refused'; })JS";
        EXPECT_EQ(eval(app, "main", own), "\"refused\"") << url;
      }
      // Nor does the program open one for the page to another address on this computer.
      const std::string other = "const url = '" + other_service.ws_base_url() + "/api/v1/events';" + R"JS(
        const rt = window.__QUORVAL_INTERNALS__;
        const ch = rt.createChannel(() => {});
        try {
          await rt.invoke('plugin:websocket|connect', {url, onEvent: '__CHANNEL__:' + ch});
          return 'open';
        } catch (e) { return e; })JS";
      EXPECT_EQ(eval(app, "main", other), "\"url not allowed on the configured scope: " +
                                              other_service.ws_base_url() + "/api/v1/events\"");
      app->request_exit(0);
    });
  };
  auto code = run_app(std::move(run));
  if (driver.joinable()) driver.join();
  ASSERT_TRUE(code) << code.error();
  ASSERT_TRUE(service.wait_for_requests(2, 10s));
  // The page's fetch and the program's socket for it, in that order; the program's own update check
  // may come between.
  std::vector<std::string> page_requests;
  std::string authorization;
  for (const auto& r : service.requests()) {
    if (r.target.starts_with("/api/v1/desktop-updates/")) continue;
    page_requests.push_back((r.websocket ? "ws " : "") + r.target);
    if (r.websocket)
      for (const auto& [name, value] : r.headers)
        if (name == "Authorization" || name == "authorization") authorization = value;
  }
  EXPECT_EQ(page_requests, (std::vector<std::string>{"/api/v1/health", "ws /api/v1/events"}));
  EXPECT_EQ(authorization, "Bearer tok-page");
  EXPECT_TRUE(other_service.requests().empty());
}

// Another user took the service's port on this computer: the page's socket, which the program opens,
// is refused with the sentence before anything is sent, and that user hears no byte from the
// program at all (its own update check included).
TEST_F(InProcessProgram, ThePagesSocketToAnotherUsersListenerIsRefusedWithItsSentence) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as a second user";
  test::Squatter squatter;
  ASSERT_TRUE(squatter.start());
  const std::string address = "127.0.0.1:" + std::to_string(squatter.port());
  shell::gtk::GtkOptions options;
  std::shared_ptr<shell::Shell> shell = std::make_shared<shell::gtk::GtkShell>(options);
  std::thread driver;
  RunOptions run;
  run.shell = shell;
  run.args = {"--service-address=http://" + address};
  run.on_built = [&](const shell::AppHandle& app) {
    driver = std::thread([app, &address] {
      EXPECT_TRUE(wait_for_runtime(app, "main"));
      EXPECT_EQ(eval(app, "main", R"JS(
        const rt = window.__QUORVAL_INTERNALS__;
        const ended = [];
        const ch = rt.createChannel((m) => ended.push(m));
        try {
          await rt.invoke('plugin:websocket|connect',
            {url: rt.service.wsBaseUrl + '/ws/events', authorization: 'Bearer tok-secret', onEvent: '__CHANNEL__:' + ch});
          return 'open';
        } catch (e) {
          while (!ended.length) await new Promise((r) => setTimeout(r, 10));
          return e === ended[0].error ? e : 'the channel said ' + JSON.stringify(ended);
        })JS"),
                "\"The service at " + address + " on this computer belongs to another user.\"");
      app->request_exit(0);
    });
  };
  auto code = run_app(std::move(run));
  if (driver.joinable()) driver.join();
  ASSERT_TRUE(code) << code.error();
  auto seen = squatter.finish();
  ASSERT_TRUE(seen.has_value());
  EXPECT_GE(seen->accepted, 1u);
  EXPECT_EQ(seen->bytes, 0u);
}

// A service answer the page fetches through the program's client, though it asks to be cached for a
// day, reaches no file; what the page keeps in its local storage is written only inside the private
// web folder. (The engine's own HTTP cache is checked on the real program: acceptance scenario 8.)
TEST_F(InProcessProgram, TheServicesAnswersReachNoFileAndThePagesStorageStaysPrivate) {
  const std::string answer = "service answer " + std::to_string(::getpid()) + "-7c1f";
  const std::string kept = "kept consultation line " + std::to_string(::getpid()) + "-52ad";
  test::TestServer service;
  service.route(
      "GET", "/api/v1/cacheable",
      test::Route{200, {{"Content-Type", "text/plain"}, {"Cache-Control", "public, max-age=86400"}}, answer});
  shell::gtk::GtkOptions options;
  std::shared_ptr<shell::Shell> shell = std::make_shared<shell::gtk::GtkShell>(options);
  std::thread driver;
  RunOptions run;
  run.shell = shell;
  run.args = {"--service-address=" + service.base_url()};
  const auto web = home_.root() / "data" / "ai.quorval.desktop" / "web";
  run.on_built = [&](const shell::AppHandle& app) {
    driver = std::thread([&, app] {
      EXPECT_TRUE(wait_for_runtime(app, "main"));
      const std::string url = service.base_url() + "/api/v1/cacheable";
      const std::string relayed =
          "const rt = window.__QUORVAL_INTERNALS__; const parts = []; let ended;"
          "const done = new Promise((r) => { ended = r; });"
          "const ch = rt.createChannel((m) => { if (m.kind === 'chunk') parts.push(atob(m.data)); else "
          "ended(m.kind); });"
          "await rt.invoke('plugin:http|fetch', {request: {method: 'GET', url: '" +
          url + "', headers: [], body: null}, onEvent: '__CHANNEL__:' + ch});" +
          "await done; rt.closeChannel(ch); return parts.join('');";
      EXPECT_EQ(eval(app, "main", relayed), "\"" + answer + "\"");
      EXPECT_EQ(eval(app, "main", "localStorage.setItem('quorval:test-kept', '" + kept + "'); return true;"),
                "true");
      // The engine writes local storage on its own schedule; the program is not ended before it did.
      EXPECT_TRUE(eventually(30s, [&] { return !files_holding(web, kept).empty(); }));
      app->request_exit(0);
    });
  };
  auto code = run_app(std::move(run));
  if (driver.joinable()) driver.join();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(files_holding(home_.root(), answer), std::vector<std::string>{});
  for (const auto& file : files_holding(home_.root(), kept))
    EXPECT_TRUE(file.starts_with("data/ai.quorval.desktop/web/")) << file;
  EXPECT_EQ(std::ranges::count_if(service.requests(),
                                  [](const auto& r) { return r.target == "/api/v1/cacheable"; }),
            1);
}

#endif

}  // namespace
}  // namespace quorval
