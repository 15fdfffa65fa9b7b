#pragma once

// Single instance over a Unix socket in the user's runtime folder (mode 0600): the first start
// listens; a later start hands its arguments and working directory to it and ends.
//
// Threads: the listener owns one accept thread, started by `acquire` and stopped and joined by the
// destructor; `on_message` runs on that thread (the shell posts it on to the main thread). Only
// connections from the same user are accepted.

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace quorval::shell {

struct InstanceMessage {
  std::vector<std::string> args;
  std::string cwd;
};

class SingleInstanceListener {
 public:
  SingleInstanceListener(const SingleInstanceListener&) = delete;
  SingleInstanceListener& operator=(const SingleInstanceListener&) = delete;
  ~SingleInstanceListener();

  const std::filesystem::path& socket_path() const { return path_; }

  struct Secondary {};  // another instance runs and received this start's message
  using Outcome = std::variant<std::unique_ptr<SingleInstanceListener>, Secondary>;

  // Becomes the first instance (listening) or delivers `message` to the running one. An error when
  // neither is possible (the caller then runs without single-instance protection).
  static std::expected<Outcome, std::string> acquire(std::filesystem::path socket_path,
                                                     const InstanceMessage& message,
                                                     std::function<void(InstanceMessage)> on_message);

 private:
  SingleInstanceListener(std::filesystem::path path, int listen_fd, int wake_fd,
                         std::function<void(InstanceMessage)> on_message);
  void accept_loop();

  const std::filesystem::path path_;
  const int listen_fd_;
  const int wake_fd_;
  const std::function<void(InstanceMessage)> on_message_;
  std::thread thread_;
};

// The socket of `identifier` in `runtime_dir`, or in a private folder under /tmp when the user has
// no runtime folder.
std::expected<std::filesystem::path, std::string> single_instance_socket(
    const std::filesystem::path& runtime_dir, const std::string& identifier);

}  // namespace quorval::shell
