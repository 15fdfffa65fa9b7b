#pragma once

// The state of the OAuth loopback sign-in: the cancel flag, the listener and the purpose of the
// sign-in that runs.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorval::oauth {

struct OauthState {
  static constexpr std::string_view type_name = "quorval_desktop_lib::oauth::OauthState";

  // Set by oauth_cancel; the wait loops look at it. Clear when registered.
  std::atomic<bool> cancel{false};

  std::mutex mutex;
  std::optional<std::uint16_t> listener_port;  // guarded by mutex; no listener when registered
  std::optional<std::string> purpose;          // guarded by mutex
};

}  // namespace quorval::oauth
