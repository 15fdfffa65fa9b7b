#pragma once

// A device worker for the link's tests: it holds what the link reads (credential, background mode,
// counts, hello), keeps a real client-frame queue, and records every call the link makes, in order,
// so a test can wait for a step with a deadline and then look at what happened.
//
// Thread safety: the link calls it from runtime threads while the test thread reads; everything
// recorded is guarded by `mutex_`.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "worker/client_frame_queue.h"
#include "worker/link_worker.h"

namespace quorval::test {

class FakeLinkWorker final : public worker::LinkWorker {
 public:
  struct AppliedWelcome {
    worker::Welcome welcome;
    worker::Transport transport;
    std::vector<worker::RecoveringEntry> recovering;
  };
  struct Stopped {
    worker::LeaseSignal reason;
    core::Duration limit;
  };

  FakeLinkWorker(std::shared_ptr<core::Clock> clock, std::shared_ptr<worker::DeviceHttpClient> http);

  // Set-up by the test (also while the link runs).
  void set_credential(std::shared_ptr<const worker::Stored> credential);
  void set_background_mode(bool on);
  void set_counts(worker::HeartbeatCounts counts);
  void set_hello(worker::Hello hello);
  // Decides what each frame does; by default a "revoked" frame ends the link as revoked.
  void set_frame_handler(std::function<std::uint8_t(const worker::ServerFrame&)> handler);
  void push_client_frame(worker::ClientFrame frame) { queue_.push(std::move(frame)); }
  worker::ClientFrameQueue& queue() { return queue_; }

  // What the link did.
  std::vector<std::optional<std::string>> link_states() const;
  std::size_t connecting_count() const;
  std::vector<core::MonoTime> connecting_times() const;
  std::vector<AppliedWelcome> welcomes() const;
  std::vector<worker::ServerFrame> frames() const;
  std::vector<Stopped> stops() const;
  std::vector<std::string> removals() const;

  // Blocks the test thread until `pred` holds (checked after every recorded call) or the deadline.
  bool wait_until(const std::function<bool()>& pred,
                  std::chrono::milliseconds deadline = std::chrono::seconds(10));

  // LinkWorker
  bool allow_local_dev() const override { return true; }
  worker::DeviceHttpClient& http_client() override { return *http_; }
  core::Clock& clock() override { return *clock_; }
  worker::WorkerGeneration& worker_generation() override { return generation_; }
  std::shared_ptr<const worker::Stored> credential() override;
  bool background_mode() override;
  worker::HeartbeatCounts heartbeat_counts() override;
  void set_connecting() override;
  void publish_status_if_changed() override {}
  void set_link_state(std::optional<std::string> text) override;
  worker::Hello hello_snapshot() override;
  std::expected<std::chrono::seconds, worker::LinkEndReason> clear_recovered_entries(
      const worker::Welcome& welcome, worker::Transport transport,
      const std::vector<worker::RecoveringEntry>& recovering) override;
  boost::asio::awaitable<std::uint8_t> handle_server_frame(worker::ServerFrame frame) override;
  std::vector<worker::ClientFrame> take_client_frames() override {
    auto frames = queue_.take();
    frames_taken_.fetch_add(frames.size());
    return frames;
  }
  // How many client frames the link has taken to send, requeued ones counted again.
  std::size_t client_frames_taken() const { return frames_taken_.load(); }
  void requeue_client_frames(std::vector<worker::ClientFrame> frames) override {
    queue_.requeue(std::move(frames));
  }
  core::Notify& client_frame_signal() override { return queue_.signal(); }
  boost::asio::awaitable<void> stop_tasks_and_wait(worker::LeaseSignal reason, core::Duration limit) override;
  boost::asio::awaitable<void> remove_device_credential(std::string message) override;

 private:
  void changed();

  std::shared_ptr<core::Clock> clock_;
  std::shared_ptr<worker::DeviceHttpClient> http_;
  worker::WorkerGeneration generation_;
  worker::ClientFrameQueue queue_;

  std::atomic<std::size_t> frames_taken_{0};
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::shared_ptr<const worker::Stored> credential_;                 // guarded by mutex_
  bool background_mode_ = true;                                      // guarded by mutex_
  worker::HeartbeatCounts counts_;                                   // guarded by mutex_
  worker::Hello hello_;                                              // guarded by mutex_
  std::function<std::uint8_t(const worker::ServerFrame&)> handler_;  // guarded by mutex_
  std::vector<std::optional<std::string>> link_states_;              // guarded by mutex_
  std::vector<core::MonoTime> connecting_;                           // guarded by mutex_
  std::vector<AppliedWelcome> welcomes_;                             // guarded by mutex_
  std::vector<worker::ServerFrame> frames_;                          // guarded by mutex_
  std::vector<Stopped> stops_;                                       // guarded by mutex_
  std::vector<std::string> removals_;                                // guarded by mutex_
};

// A credential for a local test service (plain http on 127.0.0.1, as allow_local_dev permits).
std::shared_ptr<const worker::Stored> local_credential(const std::string& base_url,
                                                       std::string device_id = "dev-1",
                                                       std::string token = "tok-secret");

}  // namespace quorval::test
