#pragma once
// The page's side of a channel in the shell suites: every message that arrived, in order.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base64.h"
#include "core/json_reader.h"
#include "shell/app.h"

namespace quorval::test {

class RecordingChannel final : public shell::Channel {
 public:
  explicit RecordingChannel(std::uint32_t id = 7) : id_(id) {}
  std::uint32_t id() const override { return id_; }
  std::expected<void, std::string> send(const core::JsonValue& message) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(message);
    cv_.notify_all();
    return {};
  }
  // The first message whose string field `key` is `value`, waiting up to `timeout` for it.
  std::optional<core::JsonValue> wait_for(std::string_view key, std::string_view value,
                                          std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<core::JsonValue> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& m : messages_) {
        const auto* v = m.find(key);
        if (v != nullptr && v->is_string() && v->as_string() == value) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // The first message of `kind`.
  std::optional<core::JsonValue> wait_for(std::string_view kind, std::chrono::milliseconds timeout) {
    return wait_for("kind", kind, timeout);
  }
  std::vector<core::JsonValue> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // The bytes of every chunk, joined.
  std::string body() {
    std::string out;
    for (const auto& m : messages()) {
      if (m.find("kind")->as_string() != "chunk") continue;
      auto bytes = core::base64_decode(m.find("data")->as_string());
      out.append(bytes->begin(), bytes->end());
    }
    return out;
  }

 private:
  std::uint32_t id_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<core::JsonValue> messages_;
};

}  // namespace quorval::test
