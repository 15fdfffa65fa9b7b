#include "fake_link_worker.h"

#include <algorithm>
#include <stdexcept>

namespace quorval::test {

using namespace quorval::worker;

FakeLinkWorker::FakeLinkWorker(std::shared_ptr<core::Clock> clock, std::shared_ptr<DeviceHttpClient> http)
    : clock_(std::move(clock)), http_(std::move(http)) {
  hello_.app_version = "26.163.0";
}

void FakeLinkWorker::changed() {
  cv_.notify_all();
}

void FakeLinkWorker::set_credential(std::shared_ptr<const Stored> credential) {
  {
    std::lock_guard lock(mutex_);
    credential_ = std::move(credential);
  }
  generation_.bump();
  changed();
}

void FakeLinkWorker::set_background_mode(bool on) {
  {
    std::lock_guard lock(mutex_);
    background_mode_ = on;
  }
  generation_.bump();
  changed();
}

void FakeLinkWorker::set_counts(HeartbeatCounts counts) {
  std::lock_guard lock(mutex_);
  counts_ = counts;
}

void FakeLinkWorker::set_hello(Hello hello) {
  std::lock_guard lock(mutex_);
  hello_ = std::move(hello);
}

void FakeLinkWorker::set_frame_handler(std::function<std::uint8_t(const ServerFrame&)> handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<std::optional<std::string>> FakeLinkWorker::link_states() const {
  std::lock_guard lock(mutex_);
  return link_states_;
}
std::size_t FakeLinkWorker::connecting_count() const {
  std::lock_guard lock(mutex_);
  return connecting_.size();
}
std::vector<core::MonoTime> FakeLinkWorker::connecting_times() const {
  std::lock_guard lock(mutex_);
  return connecting_;
}
std::vector<FakeLinkWorker::AppliedWelcome> FakeLinkWorker::welcomes() const {
  std::lock_guard lock(mutex_);
  return welcomes_;
}
std::vector<ServerFrame> FakeLinkWorker::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}
std::vector<FakeLinkWorker::Stopped> FakeLinkWorker::stops() const {
  std::lock_guard lock(mutex_);
  return stops_;
}
std::vector<std::string> FakeLinkWorker::removals() const {
  std::lock_guard lock(mutex_);
  return removals_;
}

bool FakeLinkWorker::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  // Checked in short steps as well: some conditions (a server's log) change outside this object.
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(5));
  }
}

std::shared_ptr<const Stored> FakeLinkWorker::credential() {
  std::lock_guard lock(mutex_);
  return credential_;
}

bool FakeLinkWorker::background_mode() {
  std::lock_guard lock(mutex_);
  return background_mode_;
}

HeartbeatCounts FakeLinkWorker::heartbeat_counts() {
  std::lock_guard lock(mutex_);
  return counts_;
}

void FakeLinkWorker::set_connecting() {
  {
    std::lock_guard lock(mutex_);
    connecting_.push_back(clock_->now());
  }
  changed();
}

void FakeLinkWorker::set_link_state(std::optional<std::string> text) {
  queue_.drop_non_events();
  {
    std::lock_guard lock(mutex_);
    link_states_.push_back(std::move(text));
  }
  changed();
}

Hello FakeLinkWorker::hello_snapshot() {
  std::lock_guard lock(mutex_);
  return hello_;
}

std::expected<std::chrono::seconds, LinkEndReason> FakeLinkWorker::clear_recovered_entries(
    const Welcome& welcome, Transport transport, const std::vector<RecoveringEntry>& recovering) {
  if (welcome.protocol != 1) return std::unexpected(LinkEndReason::upgrade_required);
  std::uint64_t s = 0;
  {
    std::lock_guard lock(mutex_);
    if (!credential_ || credential_->device_id != welcome.device_id) {
      return std::unexpected(LinkEndReason::unauthorized);
    }
    welcomes_.push_back({welcome, transport, recovering});
    s = std::clamp<std::uint64_t>(welcome.heartbeat_s, 5, 300);
  }
  changed();
  return std::chrono::seconds(s);
}

boost::asio::awaitable<std::uint8_t> FakeLinkWorker::handle_server_frame(ServerFrame frame) {
  std::uint8_t r = link_continue;
  {
    std::lock_guard lock(mutex_);
    if (handler_) {
      r = handler_(frame);
    } else if (std::holds_alternative<frame::Revoked>(frame)) {
      r = static_cast<std::uint8_t>(LinkEndReason::revoked);
    }
    frames_.push_back(std::move(frame));
  }
  changed();
  co_return r;
}

boost::asio::awaitable<void> FakeLinkWorker::stop_tasks_and_wait(LeaseSignal reason, core::Duration limit) {
  {
    std::lock_guard lock(mutex_);
    stops_.push_back({reason, limit});
  }
  changed();
  co_return;
}

boost::asio::awaitable<void> FakeLinkWorker::remove_device_credential(std::string message) {
  {
    std::lock_guard lock(mutex_);
    credential_.reset();
    removals_.push_back(std::move(message));
  }
  generation_.bump();
  changed();
  co_return;
}

std::shared_ptr<const Stored> local_credential(const std::string& base_url, std::string device_id,
                                               std::string token) {
  auto url = core::Url::parse(base_url);
  if (!url) throw std::runtime_error("bad test base url");
  (void)url->set_path("/");
  return std::make_shared<Stored>(Stored{std::move(*url), std::move(device_id), std::move(token)});
}

}  // namespace quorval::test
