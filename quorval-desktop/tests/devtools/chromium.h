#pragma once

// A headless Chromium child process for the suites that need the real browser, and the helpers to
// read its DevTools answers off the relay.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json_reader.h"
#include "devtools/ws_peer.h"

namespace quorval::testing {

inline constexpr const char* kChromium = "/usr/bin/chromium";

// Started with the given pages open, ended (its whole process group) with the object.
class Chromium {
 public:
  Chromium(const std::filesystem::path& user_data, const std::vector<std::string>& pages) {
    std::vector<std::string> args{kChromium, "--headless=new", "--remote-debugging-port=0",
                                  "--user-data-dir=" + user_data.string(), "--no-first-run",
                                  "--no-default-browser-check", "--disable-gpu", "--disable-extensions",
                                  "--disable-background-networking",
                                  // Tabs behind the front one still answer at once.
                                  "--disable-renderer-backgrounding", "--disable-background-timer-throttling",
                                  "--disable-backgrounding-occluded-windows"};
    if (::geteuid() == 0) args.emplace_back("--no-sandbox");
    args.insert(args.end(), pages.begin(), pages.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::execv(kChromium, argv.data());
      ::_exit(127);
    }
  }
  ~Chromium() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    ::kill(pid_, SIGTERM);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

 private:
  pid_t pid_ = -1;
};

inline core::JsonValue parse_cdp(const std::optional<std::string>& text) {
  if (!text) return core::JsonValue();
  return core::parse_json(*text, {core::JsonKeys::sorted_last_wins, 1000}).value_or(core::JsonValue());
}

// The reply with this id, passing over events (each handed to `seen` when given); null when none
// came in time.
inline core::JsonValue reply_to(WsPeerConnection& relay, std::int64_t id,
                                std::vector<core::JsonValue>* seen = nullptr,
                                std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    auto message = parse_cdp(relay.receive(std::chrono::seconds(1)));
    const core::JsonValue* got = message.find("id");
    if (got && *got == core::JsonValue(id)) return message;
    if (seen && message.is_object()) seen->push_back(std::move(message));
  }
  return core::JsonValue();
}

}  // namespace quorval::testing
