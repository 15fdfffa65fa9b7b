#pragma once

// The shared state of the extension bridge, built when it is registered. The device worker
// registers its wake-up callback here.

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

namespace quorval::chrome_extension {

class ChromeExtensionState {
 public:
  static constexpr std::string_view type_name = "quorval_desktop_lib::chrome_extension::ChromeExtensionState";

  void set_worker_wake(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    worker_wake_ = std::move(wake);
  }
  void wake_worker() {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      wake = worker_wake_;
    }
    if (wake) wake();
  }

 private:
  std::mutex mutex_;
  std::function<void()> worker_wake_;  // guarded by mutex_
};

}  // namespace quorval::chrome_extension
