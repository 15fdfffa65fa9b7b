#include "core/logging_capture.h"

#include <algorithm>
#include <mutex>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>

#include "core/logging.h"
#include "core/logging_detail.h"

namespace quorval::core {

struct LogCapture::Impl {
  std::string target;
  mutable std::mutex mutex;
  std::vector<CapturedLine> lines;  // guarded by mutex

  bool matches(std::string_view name) const {
    if (target.empty() || name == target) return true;
    return name.size() > target.size() + 2 && name.substr(0, target.size()) == target &&
           name.substr(target.size(), 2) == "::";
  }
};

namespace {

class CaptureHub final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(mutex_);
    if (captures_.empty()) return;
    std::string_view name(msg.logger_name.data(), msg.logger_name.size());
    for (auto& c : captures_) {
      if (!c->matches(name)) continue;
      std::lock_guard inner(c->mutex);
      c->lines.push_back(
          CapturedLine{std::string(name), msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  void add(std::shared_ptr<LogCapture::Impl> c) {
    std::lock_guard lock(mutex_);
    captures_.push_back(std::move(c));
  }
  void remove(const std::shared_ptr<LogCapture::Impl>& c) {
    std::lock_guard lock(mutex_);
    captures_.erase(std::remove(captures_.begin(), captures_.end(), c), captures_.end());
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<LogCapture::Impl>> captures_;  // guarded by mutex_
};

std::shared_ptr<CaptureHub> hub() {
  static auto h = std::make_shared<CaptureHub>();
  return h;
}

}  // namespace

namespace detail {
std::shared_ptr<spdlog::sinks::sink> capture_hub() {
  return hub();
}
}  // namespace detail

LogCapture::LogCapture(std::string_view target) : impl_(std::make_shared<Impl>()) {
  impl_->target = std::string(target);
  if (!impl_->target.empty()) logger(impl_->target);
  hub()->add(impl_);
}

LogCapture::~LogCapture() {
  hub()->remove(impl_);
}

std::vector<CapturedLine> LogCapture::lines() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->lines;
}

bool LogCapture::contains(std::string_view text) const {
  std::lock_guard lock(impl_->mutex);
  return std::any_of(impl_->lines.begin(), impl_->lines.end(),
                     [&](const CapturedLine& l) { return l.message.find(text) != std::string::npos; });
}

void LogCapture::clear() {
  std::lock_guard lock(impl_->mutex);
  impl_->lines.clear();
}

}  // namespace quorval::core
