#include "worker/stop_switch.h"

namespace quorval::worker {

std::string_view stop_source_word(StopSource source) noexcept {
  switch (source) {
    case StopSource::desktop:
      return "desktop";
    case StopSource::tray:
      return "tray";
    case StopSource::chrome:
      return "chrome";
    case StopSource::server:
      return "server";
  }
  return "desktop";
}

std::optional<StopSource> stop_source_from_word(std::string_view word) noexcept {
  for (auto s : {StopSource::desktop, StopSource::tray, StopSource::chrome, StopSource::server}) {
    if (stop_source_word(s) == word) return s;
  }
  return std::nullopt;
}

StopSwitch::StopSwitch(std::function<void()> input_stop) : input_stop_(std::move(input_stop)) {}

void StopSwitch::reach(CommitPoint point) const {
  if (!observed_.load()) return;
  std::function<void(CommitPoint)> observer;
  {
    std::lock_guard lock(mutex_);
    observer = observer_;
  }
  if (observer) observer(point);
}

void StopSwitch::halt(StopSource source) {
  // The input first: nothing below may hold a keystroke back.
  if (input_stop_) input_stop_();
  // Before the work halts: an admission that has not committed yet sees the stop from here on, and
  // one that committed before is found by the halt below.
  epoch_.fetch_add(1);
  last_source_.store(static_cast<int>(source));
  if (auto w = work()) w->halt_work(source);
}

boost::asio::awaitable<std::expected<void, std::string>> StopSwitch::stop(StopSource source) {
  halt(source);
  auto finishing = finish(source);
  co_return co_await std::move(finishing);
}

boost::asio::awaitable<std::expected<void, std::string>> StopSwitch::finish(StopSource source) {
  auto w = work();
  if (!w) co_return std::expected<void, std::string>{};
  auto winding = w->wind_down(source);
  co_return co_await std::move(winding);
}

void StopSwitch::stop_now(StopSource source) {
  halt(source);
  if (auto w = work()) w->spawn_wind_down(source);
}

std::optional<StopSource> StopSwitch::last_source() const {
  int s = last_source_.load();
  if (s < 0) return std::nullopt;
  return static_cast<StopSource>(s);
}

void StopSwitch::register_work(std::weak_ptr<StoppableWork> work) {
  std::lock_guard lock(mutex_);
  work_ = std::move(work);
}

void StopSwitch::observe_commit_points(std::function<void(CommitPoint)> observer) {
  std::lock_guard lock(mutex_);
  observed_.store(static_cast<bool>(observer));
  observer_ = std::move(observer);
}

std::shared_ptr<StoppableWork> StopSwitch::work() const {
  std::lock_guard lock(mutex_);
  return work_.lock();
}

}  // namespace quorval::worker
