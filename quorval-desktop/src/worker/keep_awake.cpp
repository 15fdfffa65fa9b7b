#include "worker/keep_awake.h"

#include <system_error>

#include "core/logging.h"
#include "core/thread_name.h"

namespace quorval::worker {
namespace {

void log_unavailable(const std::string& reason) {
  core::logger(kKeepAwakeLogTarget)->warn("keep-awake unavailable: {}", reason);
}

void keep_awake_thread(std::shared_ptr<SleepInhibitor> inhibitor, std::future<void> stop,
                       std::promise<bool> reply) {
  core::name_this_thread(kKeepAwakeThreadName);
  bool held = inhibitor->hold();
  reply.set_value(held);
  if (!held) return;
  stop.wait();  // fulfilled or dropped: both end the hold
  inhibitor->release();
}

}  // namespace

void KeepAwakeSlot::stop_and_join(Handle& handle) {
  handle.stop.set_value();
  if (handle.thread.joinable()) handle.thread.join();
}

void KeepAwakeSlot::set_keep_awake(bool on) {
  std::lock_guard lock(mutex_);
  if (!on) {
    if (handle_) {
      stop_and_join(*handle_);
      handle_.reset();
    }
    return;
  }
  if (handle_) return;
  Handle handle;
  std::promise<bool> reply;
  auto answer = reply.get_future();
  try {
    handle.thread = std::thread(keep_awake_thread, inhibitor_, handle.stop.get_future(), std::move(reply));
  } catch (const std::system_error& e) {
    log_unavailable(e.what());
    return;
  }
  if (answer.get()) {
    handle_.emplace(std::move(handle));
    return;
  }
  handle.thread.join();
  log_unavailable(inhibitor_->failure_text());
}

bool KeepAwakeSlot::is_on() {
  std::lock_guard lock(mutex_);
  return handle_.has_value();
}

}  // namespace quorval::worker
