// fake-extension: the bridge framing by hand.
//
//   fake-extension bridge --data-home DIR --extension-id ID [--token TOKEN] [--close-after-hello]
//       Listens on 127.0.0.1, writes DIR/Quorval/PlavexBridge/connection.json, prints "listening ADDRESS",
//       accepts one host, checks its hello and answers ready (or closes at once with --close-after-hello).
//   fake-extension chrome --host PATH --caller ORIGIN [--auto]
//   fake-extension chrome --config-home DIR [--browser NAME] [--extension-id ID] [--auto]
//       Starts the host with this process's environment and speaks for Chrome on its standard streams.
//       With --config-home the host is the one registered for the extension, as Chrome finds it
//       (DIR/NAME/NativeMessagingHosts/ai.quorval.plavex.json; NAME google-chrome, ID the stand-in's),
//       and the caller is the extension's origin.
//   fake-extension install --config-home DIR [--browser NAME] [--profile NAME] [--files DIR]
//       Installs the stand-in extension's files (tools/fake-extension/extension) in the browser profile
//       (Default) as Chrome does, enabled, and prints "installed ID FOLDER".
//
// Then each line read from standard input is sent as one frame; each frame received is printed as
// "recv BODY"; the end of standard input closes our sending side. With --auto every command is
// answered as a current extension answers it and the end of standard input changes nothing: the
// relay runs until the host ends. The chrome mode ends with "exit CODE" (or "signal N") and the
// host's standard error, if any, as "stderr TEXT".
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fake_extension/browser.hpp"
#include "fake_extension/peer.hpp"

extern char** environ;

namespace fx = quorval::fake_extension;
using namespace std::chrono_literals;

namespace {

constexpr auto kLongWait = std::chrono::hours(24);

int usage() {
  std::fputs(
      "usage: fake-extension bridge --data-home DIR --extension-id ID [--token TOKEN] [--close-after-hello]\n"
      "       fake-extension chrome --host PATH --caller ORIGIN [--auto]\n"
      "       fake-extension chrome --config-home DIR [--browser NAME] [--extension-id ID] [--auto]\n"
      "       fake-extension install --config-home DIR [--browser NAME] [--profile NAME] [--files DIR]\n",
      stderr);
  return 2;
}

std::string random_token() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::uniform_int_distribution<int> pick(0, 61);
  std::string out;
  for (int i = 0; i < 64; ++i) out.push_back(kAlphabet[pick(rd)]);
  return out;
}

// Frames to one peer from two threads (standard input and the automatic answers) go out whole.
class Sender {
 public:
  explicit Sender(fx::FramedStream& to) : to_(to) {}
  bool send(std::string_view body) {
    std::lock_guard lock(mutex_);
    return to_.write_frame(body).has_value();
  }

 private:
  fx::FramedStream& to_;
  std::mutex mutex_;
};

void print_frames(fx::FramedStream& from, Sender* answer) {
  for (;;) {
    auto frame = from.read_frame(fx::deadline_in(kLongWait));
    if (!frame) break;
    std::cout << "recv " << *frame << std::endl;
    if (answer == nullptr) continue;
    if (auto reply = fx::auto_answer(*frame); reply && !answer->send(*reply)) break;
  }
}

void send_lines(Sender& to) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    if (!to.send(line)) break;
  }
}

int run_bridge(const std::string& data_home, const std::string& id, std::string token,
               bool close_after_hello) {
  if (token.empty()) token = random_token();
  auto bridge = fx::StandInBridge::listen();
  if (!bridge) return 1;
  if (!fx::write_connection_file(data_home, fx::connection_file_json(bridge->address(), id, token))) return 1;
  std::cout << "listening " << bridge->address() << std::endl;
  std::string hello;
  if (close_after_hello) {
    auto conn = bridge->accept(fx::deadline_in(kLongWait));
    if (!conn) return 1;
    auto first = conn->read_frame(fx::deadline_in(30s));
    std::cout << "hello " << (first ? *first : std::string(fx::describe(first.error()))) << std::endl;
    return 0;
  }
  auto conn = bridge->accept_host(id, token, fx::deadline_in(kLongWait), &hello);
  std::cout << "hello " << hello << std::endl;
  if (!conn) {
    std::cout << "refused " << fx::describe(conn.error()) << std::endl;
    return 1;
  }
  Sender sender(*conn);
  std::thread reader([&] { print_frames(*conn, nullptr); });
  send_lines(sender);
  conn->shutdown_write();
  reader.join();
  return 0;
}

int run_chrome(const std::string& host, const std::string& caller, bool automatic) {
  fx::HostProcess::Options options{host, {caller}, {}};
  for (char** e = environ; *e != nullptr; ++e) options.env.emplace_back(*e);
  auto process = fx::HostProcess::start(options);
  if (!process) {
    std::cout << "refused cannot start " << host << std::endl;
    return 1;
  }
  Sender sender(process->in());
  std::thread reader([&] { print_frames(process->out(), automatic ? &sender : nullptr); });
  if (automatic) {
    // The relay goes on whatever standard input does, until the host ends it.
    std::thread([&sender] { send_lines(sender); }).detach();
    reader.join();
  } else {
    send_lines(sender);
    process->in().close();
    reader.join();
  }
  auto err = process->err().read_to_end(fx::deadline_in(30s));
  if (err && !err->empty()) std::cout << "stderr " << *err << std::flush;
  auto status = process->wait(fx::deadline_in(30s));
  if (status && status->exited) {
    std::cout << "exit " << status->code << std::endl;
  } else if (status) {
    std::cout << "signal " << status->signal << std::endl;
  }
  // The standard input thread may still wait for a line: end here, before anything it uses goes.
  if (automatic) std::_Exit(status ? 0 : 1);
  return status ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  std::string data_home, id, token, host, caller, config_home, browser = "google-chrome", profile = "Default",
                                                               files;
  bool close_after_hello = false, automatic = false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    bool ok = true;
    if (arg == "--data-home") {
      ok = value(data_home);
    } else if (arg == "--extension-id") {
      ok = value(id);
    } else if (arg == "--token") {
      ok = value(token);
    } else if (arg == "--host") {
      ok = value(host);
    } else if (arg == "--caller") {
      ok = value(caller);
    } else if (arg == "--config-home") {
      ok = value(config_home);
    } else if (arg == "--browser") {
      ok = value(browser);
    } else if (arg == "--profile") {
      ok = value(profile);
    } else if (arg == "--files") {
      ok = value(files);
    } else if (arg == "--close-after-hello") {
      close_after_hello = true;
    } else if (arg == "--auto") {
      automatic = true;
    } else {
      ok = false;
    }
    if (!ok) return usage();
  }
  if (mode == "bridge" && !data_home.empty() && !id.empty()) {
    return run_bridge(data_home, id, token, close_after_hello);
  }
  if (mode == "chrome" && !host.empty() && !caller.empty()) return run_chrome(host, caller, automatic);
  if (mode == "chrome" && !config_home.empty()) {
    if (id.empty()) id = fx::kFakeExtensionId;
    auto registered = fx::registered_host(config_home, browser, id);
    if (!registered) {
      std::cout << "refused " << registered.error() << std::endl;
      return 1;
    }
    return run_chrome(registered->string(), fx::extension_origin(id), automatic);
  }
  if (mode == "install" && !config_home.empty()) {
    fx::InstallOptions options{config_home, browser, profile};
    if (!files.empty()) options.files = files;
    auto installed = fx::install_extension(options);
    if (!installed) {
      std::cerr << "fake-extension: " << installed.error() << std::endl;
      return 1;
    }
    std::cout << "installed " << options.id << " " << installed->string() << std::endl;
    return 0;
  }
  return usage();
}
