#pragma once

// The headless program with the extension state, the command dispatcher and the real bridge on a
// manual clock, and a stand-in extension on the bridge's loopback port that answers record requests
// as the test scripts them and keeps every request it received.

#include <gtest/gtest.h>
#include <poll.h>

#include <cerrno>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/command_dispatcher.h"
#include "app/spine_fixture.h"
#include "bridge/bridge_fixture.h"
#include "chrome_extension/bridge_start.h"
#include "chrome_extension/chrome_extension_state.h"
#include "chrome_extension/teach_recording.h"
#include "core/clock.h"
#include "core/json_reader.h"
#include "core/json_writer.h"

namespace quorval::testing::teach {

namespace ce = chrome_extension;
namespace fx = fake_extension;
using namespace std::chrono_literals;

inline core::JsonValue json(std::string_view text) {
  auto v = core::parse_json(text);
  if (!v) throw std::runtime_error("bad JSON in test: " + std::string(text));
  return std::move(*v);
}

inline std::string compact(const core::JsonValue& v) {
  return core::write_json(v).value();
}

struct Request {
  std::string method;
  core::JsonValue params;
};

// What the stand-in answers: the reply's members besides "id" ({"result": …} or {"error": …}), or
// none to leave the request unanswered.
using Answer = std::optional<core::JsonValue>;
using Script = std::function<Answer(const Request&)>;

inline core::JsonValue result_of(core::JsonValue result) {
  auto reply = core::JsonValue::object();
  reply.set("result", std::move(result));
  return reply;
}

inline core::JsonValue error_of(std::string_view error_json) {
  auto reply = core::JsonValue::object();
  reply.set("error", json(error_json));
  return reply;
}

// An extension that takes every recording and has nothing more to hand over.
inline Answer willing_extension(const Request& r) {
  const auto* id = r.params.find("recording_id");
  if (r.method == "record.start") {
    auto result = json(R"({"capabilities":["semantic_recording"],"state":"recording"})");
    result.set("recording_id", *id);
    return result_of(std::move(result));
  }
  if (r.method == "record.drain") {
    auto result = json(R"({"complete":true,"items":[],"state":"recording"})");
    result.set("cursor", *r.params.find("after"));
    return result_of(std::move(result));
  }
  if (r.method == "record.stop")
    return result_of(json(R"({"header":{"title":"Recorded task"},"state":"stopped"})"));
  if (r.method == "record.status") return result_of(json(R"({"approved_origins":["https://ehr.example"]})"));
  return result_of(json(R"({"state":"recording"})"));
}

// The extension side of one live bridge connection, answered on a thread of its own.
class ScriptedExtension {
 public:
  explicit ScriptedExtension(fx::FramedStream stream) : stream_(std::move(stream)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedExtension() { close(); }
  ScriptedExtension(const ScriptedExtension&) = delete;
  ScriptedExtension& operator=(const ScriptedExtension&) = delete;

  void script(Script s) {
    std::lock_guard lock(mutex_);
    script_ = std::move(s);
  }
  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<Request> requests(std::string_view method) {
    std::vector<Request> out;
    for (auto& r : requests())
      if (r.method == method) out.push_back(std::move(r));
    return out;
  }
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    for (auto& r : requests()) out.push_back(r.method);
    return out;
  }
  void forget() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }
  void close() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    stream_.close();
  }

 private:
  void serve() {
    while (!stop_.load()) {
      // Polled before reading: a deadline that ran out half-way through a frame would lose its rest.
      pollfd readable{stream_.fd(), POLLIN, 0};
      const int ready = ::poll(&readable, 1, 20);
      if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
      if (ready < 0) return;
      auto frame = stream_.read_frame(fx::deadline_in(10s));
      if (!frame) return;
      auto command = core::parse_json(*frame);
      if (!command || !command->find("id")) continue;
      Request request{command->find("method") ? command->find("method")->as_string() : std::string(),
                      command->find("params") ? *command->find("params") : core::JsonValue()};
      Script script;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        script = script_;
      }
      Answer answer = script(request);
      if (!answer) continue;
      answer->set("id", *command->find("id"));
      (void)stream_.write_frame(compact(*answer));
    }
  }

  fx::FramedStream stream_;
  std::mutex mutex_;
  Script script_ = willing_extension;  // guarded by mutex_
  std::vector<Request> requests_;      // guarded by mutex_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class TeachProgram {
 public:
  TeachProgram() {
    platform_ = std::make_shared<ce::test::FakeHostPlatform>(dir_.path() / "home");
    shell::AppBuilder b;
    b.manage(state_);
    b.invoke_handler(app::dispatch_command);
    program_ = std::make_unique<HeadlessProgram>(std::move(b), dir_.path() / "app", clock_);
    app_ = program_->app();
  }
  ~TeachProgram() {
    if (extension_) extension_->close();
    // The live connection and the drain loop hold the shared state: they end before the program.
    (void)app_->runtime().block_on(ce::tear_down_chrome_bridge(*state_, *platform_), 10s);
    program_.reset();
  }
  TeachProgram(const TeachProgram&) = delete;
  TeachProgram& operator=(const TeachProgram&) = delete;

  // Starts the bridge and connects the stand-in extension through the hello.
  ScriptedExtension& connect_extension() {
    auto context = ce::bridge_context(app_);
    context.platform = platform_;
    auto started = app_->runtime().block_on(
        ce::start_chrome_bridge(*state_, std::move(context), ce::test::kExtensionId), 10s);
    EXPECT_TRUE(started && *started) << (started && !*started ? started->error() : "start task failed");
    auto file = core::parse_json(ce::test::read_file(platform_->bridge_folder() / "connection.json")).value();
    const auto& address = file.find("address")->as_string();
    auto peer =
        ce::test::connect_to(static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
    EXPECT_TRUE(
        peer.write_frame(fx::expected_hello(ce::test::kExtensionId, file.find("token")->as_string())));
    auto ready = peer.read_frame(fx::deadline_in(10s));
    EXPECT_TRUE(ready && *ready == fx::kBridgeReady);
    EXPECT_TRUE(eventually([&] { return connected(); }));
    extension_ = std::make_unique<ScriptedExtension>(std::move(peer));
    return *extension_;
  }
  bool connected() {
    auto r = app_->runtime().block_on(ce::is_bridge_connected(*state_->bridge), 10s);
    return r && *r;
  }

  shell::headless::RecordedReply::Answer call(const std::string& name, std::string_view args = "{}") {
    return program_->call(name, args);
  }
  // The answer's JSON, failing the test when the command was refused.
  core::JsonValue ok(const std::string& name, std::string_view args = "{}") {
    auto a = call(name, args);
    EXPECT_TRUE(a.ok) << name << " refused: " << a.json;
    return json(a.json);
  }
  // The sentence of a refusal, or a note that there was none.
  std::string refusal(const std::string& name, std::string_view args = "{}") {
    auto a = call(name, args);
    if (a.ok) return "(answered " + a.json + ")";
    return answer_text(a);
  }

  std::vector<core::JsonValue> teach_events() {
    std::vector<core::JsonValue> out;
    for (auto& e : app_->events())
      if (e.event == ce::kTeachRecordingEvent) out.push_back(e.payload);
    return out;
  }
  bool wait_teach_events(std::size_t n) {
    return eventually([&] { return teach_events().size() >= n; }, 10s);
  }
  // One pass of the drain loop: lets its one-second sleep run out and waits for the event it emits.
  bool drain_tick() {
    const auto before = teach_events().size();
    if (!clock_->wait_for_sleepers(1, 10s)) return false;
    clock_->advance(ce::kDrainInterval);
    return wait_teach_events(before + 1);
  }

  std::optional<ce::TeachRecording> recording() {
    auto r = app_->runtime().block_on(read_slot(state_), 10s);
    return r ? *r : std::nullopt;
  }
  static boost::asio::awaitable<std::optional<ce::TeachRecording>> read_slot(
      std::shared_ptr<ce::ChromeExtensionState> state) {
    auto locking = state->recording.lock();
    auto slot = co_await std::move(locking);
    std::optional<ce::TeachRecording> copy = *slot;
    co_return copy;
  }

  ce::ChromeExtensionState& state() { return *state_; }
  core::ManualClock& clock() { return *clock_; }
  shell::headless::HeadlessApp& app() { return *app_; }
  ScriptedExtension& extension() { return *extension_; }

 private:
  TempDir dir_;
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  std::shared_ptr<ce::ChromeExtensionState> state_ = std::make_shared<ce::ChromeExtensionState>();
  std::shared_ptr<ce::test::FakeHostPlatform> platform_;
  std::unique_ptr<HeadlessProgram> program_;
  std::shared_ptr<shell::headless::HeadlessApp> app_;
  std::unique_ptr<ScriptedExtension> extension_;
};

}  // namespace quorval::testing::teach
