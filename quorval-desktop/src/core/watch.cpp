#include "core/watch.h"

namespace quorval::core {

bool watch_set_once(StatusValue& value, std::uint8_t v) {
  return value.step([v](std::uint8_t& cur) {
    if (cur != StatusValue::unset || v == StatusValue::unset) return false;
    cur = v;
    return true;
  });
}

bool watch_mark_ready(StatusValue& value) {
  return value.step([](std::uint8_t& cur) {
    if (cur != 0) return false;
    cur = 1;
    return true;
  });
}

bool watch_mark_lease_expired(StatusValue& value) {
  return value.step([](std::uint8_t& cur) {
    if (cur >= 2) return false;
    cur = 3;
    return true;
  });
}

bool watch_mark_stopped(StatusValue& value) {
  return value.step([](std::uint8_t& cur) {
    if (cur >= 2) return false;
    cur = 2;
    return true;
  });
}

bool watch_bump_counter(WatchCounter& counter) {
  return counter.watch_.modify([](std::uint64_t& cur) {
    ++cur;
    return true;
  });
}

}  // namespace quorval::core
