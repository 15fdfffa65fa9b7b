#include "shell/stream_window.h"

#include <algorithm>

namespace quorval::shell {

bool StreamWindow::push(std::string_view message) {
  if (end_ - acked_ + message.size() + 1 > cap_) return false;
  kept_.push_back({end_, next_index_++});
  bytes_.append(message);
  bytes_.push_back('\n');
  end_ += message.size() + 1;
  return true;
}

std::string_view StreamWindow::ready() const {
  std::uint64_t limit = std::min<std::uint64_t>(end_, acked_ + window_);
  if (limit <= written_) return {};
  return std::string_view(bytes_).substr(written_ - base_, limit - written_);
}

void StreamWindow::wrote(std::size_t n) {
  written_ = std::min<std::uint64_t>(end_, written_ + n);
}

bool StreamWindow::acknowledge(std::uint64_t consumed) {
  if (consumed < acked_ || consumed > written_) return false;
  acked_ = consumed;
  // A message's bytes end with its line break: whole once that byte is acknowledged.
  while (!kept_.empty()) {
    std::uint64_t next = kept_.size() > 1 ? kept_[1].offset : end_;
    if (next > acked_) break;
    kept_.pop_front();
  }
  // What no kept message needs goes, once it is most of the buffer, so the buffer does not only grow.
  std::uint64_t keep_from = kept_.empty() ? end_ : kept_.front().offset;
  if (keep_from - base_ > bytes_.size() / 2) {
    bytes_.erase(0, keep_from - base_);
    base_ = keep_from;
  }
  return true;
}

std::vector<StreamWindow::Unconsumed> StreamWindow::take_unconsumed() {
  std::vector<Unconsumed> out;
  out.reserve(kept_.size());
  for (std::size_t i = 0; i < kept_.size(); ++i) {
    std::uint64_t from = kept_[i].offset;
    std::uint64_t to = i + 1 < kept_.size() ? kept_[i + 1].offset : end_;
    out.push_back({kept_[i].index, bytes_.substr(from - base_, to - from - 1)});
  }
  kept_.clear();
  bytes_.clear();
  base_ = written_ = acked_ = end_;
  return out;
}

}  // namespace quorval::shell
