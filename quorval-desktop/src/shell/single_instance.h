#pragma once

// Single instance over a Unix socket in the user's runtime folder (mode 0600): the first start
// listens; a later start hands its arguments and working directory to it and ends.
//
// Threads: the listener owns one accept thread, started by `acquire`, and one thread per connected
// peer (at most a few at once), each with an overall deadline; the destructor wakes and joins them
// all. `on_message` runs on a peer's thread (the shell posts it on to the main thread). Only
// connections from the same user are accepted.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace quorval::shell {

struct InstanceMessage {
  std::vector<std::string> args;
  std::string cwd;
  // The launcher's token for the window to take the focus with (XDG_ACTIVATION_TOKEN or
  // DESKTOP_STARTUP_ID of the later start); empty when it had none.
  std::string activation_token;
};

class SingleInstanceListener {
 public:
  SingleInstanceListener(const SingleInstanceListener&) = delete;
  SingleInstanceListener& operator=(const SingleInstanceListener&) = delete;
  ~SingleInstanceListener();

  const std::filesystem::path& socket_path() const { return path_; }

  struct Secondary {};  // another instance runs and received this start's message
  // Another instance listens but did not take the message in time: this start must not run as a
  // second one.
  struct Unreachable {
    std::string reason;
  };
  using Outcome = std::variant<std::unique_ptr<SingleInstanceListener>, Secondary, Unreachable>;

  // Becomes the first instance (listening), delivers `message` to the running one, or finds the
  // running one unreachable. An error when there is no socket to use at all, or when another user
  // listens on it (who is sent nothing): the caller then runs without single-instance protection,
  // and says so.
  // `exchange_deadline` bounds the whole exchange with one peer, on either side.
  static std::expected<Outcome, std::string> acquire(
      std::filesystem::path socket_path, const InstanceMessage& message,
      std::function<void(InstanceMessage)> on_message,
      std::chrono::milliseconds exchange_deadline = std::chrono::milliseconds(3000));

 private:
  SingleInstanceListener(std::filesystem::path path, int listen_fd, int wake_fd,
                         std::function<void(InstanceMessage)> on_message, std::chrono::milliseconds deadline);
  void accept_loop();
  void serve_client(int conn);
  void reap_finished_clients();

  struct Client {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // Fixed after construction.
  const std::filesystem::path path_;
  const int listen_fd_;
  const int wake_fd_;  // an eventfd: signalled once by the destructor
  const std::function<void(InstanceMessage)> on_message_;
  const std::chrono::milliseconds exchange_deadline_;
  std::thread thread_;
  std::mutex clients_mutex_;
  std::vector<Client> clients_;  // guarded by clients_mutex_
};

// The socket of `identifier` in `runtime_dir` when that is a private folder of this user, else in
// the folder "run" (made 0700) inside the user's data folder `data_dir`. Never under the shared
// temporary folder, where another user can make our name first.
std::expected<std::filesystem::path, std::string> single_instance_socket(
    const std::filesystem::path& runtime_dir, const std::filesystem::path& data_dir,
    const std::string& identifier);

// The one writer of a data folder: an exclusive flock on "<data>/run/instance.lock", held for the
// life of the object (and dropped by the kernel when the process ends, or at an exec). Whatever a
// start's session offers (a bus, a runtime folder), two copies on one data folder never both hold it.
class DataFolderLock {
 public:
  enum class Refusal { held, unavailable };
  struct Failure {
    Refusal refusal;
    std::string reason;  // why it could not be taken, for the sentence
  };
  static std::expected<std::unique_ptr<DataFolderLock>, Failure> acquire(const std::filesystem::path& data_dir);
  ~DataFolderLock();
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;

 private:
  explicit DataFolderLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace quorval::shell
