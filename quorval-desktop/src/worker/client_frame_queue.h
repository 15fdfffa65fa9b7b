#pragma once

// The client-frame queue: frames waiting for the next send or poll, first in first out, with one
// wake-up signal (a notification given while nobody waits is kept for the next wait).
//
// Filled by any task of the worker, emptied by the link task; the frames are guarded by `mutex_`.

#include <mutex>
#include <vector>

#include "core/sync.h"
#include "worker/client_frame.h"

namespace quorval::worker {

class ClientFrameQueue {
 public:
  void push(ClientFrame frame) {
    {
      std::lock_guard lock(mutex_);
      frames_.push_back(std::move(frame));
    }
    signal_.notify_one();
  }
  // Every queued frame, in queue order.
  std::vector<ClientFrame> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(frames_, {});
  }
  // After a failed delivery: the event frames go back to the front in their order, the rest is dropped.
  void requeue(std::vector<ClientFrame> frames) {
    {
      std::lock_guard lock(mutex_);
      std::vector<ClientFrame> kept;
      for (auto& f : frames) {
        if (is_event_frame(f)) kept.push_back(std::move(f));
      }
      for (auto& f : frames_) kept.push_back(std::move(f));
      frames_ = std::move(kept);
    }
    signal_.notify_one();
  }
  // Drops every frame that is not an event frame (the others keep their order).
  void drop_non_events() {
    std::lock_guard lock(mutex_);
    std::erase_if(frames_, [](const ClientFrame& f) { return !is_event_frame(f); });
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }
  core::Notify& signal() { return signal_; }

 private:
  mutable std::mutex mutex_;
  std::vector<ClientFrame> frames_;  // guarded by mutex_
  core::Notify signal_;
};

}  // namespace quorval::worker
