#pragma once

// Single instance on Windows: a named mutex and a named pipe per user and data folder. The first start
// makes the mutex (whose existence is the claim) and serves the pipe; a later start finds the mutex,
// hands its arguments, working folder and activation token to the running one through the pipe and
// ends. Both objects are made with an access list that lets in this user alone, and a later start
// checks that the mutex and the pipe's serving process are this user's before it sends anything:
// another local user who took a name first is sent nothing and keeps nobody from running (the caller
// then runs without single-instance protection, and says so).
//
// Threads: the first instance serves the pipe on one thread of its own, one peer at a time, each
// exchange with its deadline; the destructor wakes and joins it, then closes the pipe and the mutex.
// `on_message` runs on that thread.

#include <windows.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "shell/single_instance.h"

namespace quorval::shell {

struct InstanceNames {
  std::wstring mutex;  // "Global\\Quorval-<identifier>-<user SID>-<data folder digest>"
  std::wstring pipe;   // "\\\\.\\pipe\\Quorval-<identifier>-<user SID>-<data folder digest>"
};

// The names for this user and `data_dir` (compared as Windows compares paths: absolute, case
// ignored, no trailing separator).
std::expected<InstanceNames, std::string> instance_names(const std::string& identifier,
                                                         const std::filesystem::path& data_dir);

class PipeInstance {
 public:
  PipeInstance(const PipeInstance&) = delete;
  PipeInstance& operator=(const PipeInstance&) = delete;
  ~PipeInstance();

  using Outcome = std::variant<std::unique_ptr<PipeInstance>, SingleInstanceListener::Secondary,
                               SingleInstanceListener::Unreachable>;

  // Becomes the first instance, delivers `message` to the running one, or finds it unreachable
  // within `exchange_deadline`. An error when a name is held by another user or cannot be made.
  static std::expected<Outcome, std::string> acquire(
      const InstanceNames& names, const InstanceMessage& message, std::function<void(InstanceMessage)> on_message,
      std::chrono::milliseconds exchange_deadline = std::chrono::milliseconds(3000));

 private:
  PipeInstance(HANDLE mutex, HANDLE pipe, HANDLE stop, std::function<void(InstanceMessage)> on_message,
               std::chrono::milliseconds deadline);
  void serve();

  // Fixed after construction.
  const HANDLE mutex_;
  const HANDLE pipe_;
  const HANDLE stop_;  // a manual-reset event, set once by the destructor
  const std::function<void(InstanceMessage)> on_message_;
  const std::chrono::milliseconds exchange_deadline_;
  std::thread thread_;
};

// The message as it travels through the pipe: a 4-byte little-endian length, then the fields
// (argument count, each argument, the working folder, the activation token), each text a 4-byte
// length and its UTF-8 bytes. At most kMaxInstanceMessage bytes after the length.
inline constexpr std::size_t kMaxInstanceMessage = 256 * 1024;
std::string encode_instance_message(const InstanceMessage& message);
std::optional<InstanceMessage> decode_instance_message(std::string_view body);

}  // namespace quorval::shell
