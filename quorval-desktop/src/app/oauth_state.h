#pragma once

// The state of the OAuth loopback sign-in, one per process: the cancel flag, the listener that the
// next wait serves and the purpose of the sign-in.
//
// Fixed after construction: the wait options. The cancel flag is an atomic in a shared cell that each
// running wait loop also holds, so a loop needs nothing else of this object. `listener` and
// `purpose` are separate locks, each held only to take, replace or read its content and never both
// at once; a holder that fails leaves its lock broken ("oauth state poisoned").

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/sync.h"

namespace quorval::app::oauth {

inline constexpr std::string_view kOauthPoisoned = "oauth state poisoned";

// A boolean in a shared cell; set and clear are sequentially consistent.
class CancelFlag {
 public:
  bool load() const { return cell_->load(); }
  void store(bool value) { cell_->exchange(value); }
  // A reference to the cell for a wait loop.
  std::shared_ptr<const std::atomic<bool>> share() const { return cell_; }

 private:
  std::shared_ptr<std::atomic<bool>> cell_ = std::make_shared<std::atomic<bool>>(false);
};

// A TCP listener on the IPv4 loopback address with a port chosen by the system. Closed when
// destroyed. Move-only.
class LoopbackListener {
 public:
  // Bound to 127.0.0.1:0 and listening; the system's text when that fails.
  static std::expected<LoopbackListener, std::string> open();

  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&& other) noexcept;
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener();

  std::expected<void, std::string> set_non_blocking();
  std::expected<std::uint16_t, std::string> local_port() const;
  int fd() const { return fd_; }

 private:
  explicit LoopbackListener(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The bounds of one wait for the browser's redirect.
struct WaitOptions {
  // One deadline for the whole wait, from the start of the wait loop, on the runtime's clock: no
  // connection, however many or however slow, holds the wait past it.
  std::chrono::seconds deadline{240};
  // How often the loop looks at the cancel flag and the clocks while nothing arrives.
  std::chrono::milliseconds poll_interval{200};
  // An accepted connection that has not sent its request line this long after it was taken (a
  // browser's speculative pre-connection, or a peer that holds the port) is closed, on the
  // runtime's clock; the wait goes on.
  std::chrono::milliseconds read_bound{2000};
  // Bound on writing an answer.
  std::chrono::milliseconds write_bound{2000};
  // Connections read at once; past it the one taken first is closed to make room.
  std::size_t max_connections = 16;
};
struct OauthState {
  static constexpr std::string_view type_name = "quorval_desktop_lib::oauth::OauthState";

  explicit OauthState(WaitOptions options = {}) : wait_options(options) {}

  const WaitOptions wait_options;

  // Set by oauth_cancel, cleared by oauth_start; the wait loops look at it. Clear when registered.
  CancelFlag cancel;
  core::PoisonLock<std::optional<LoopbackListener>> listener{std::string(kOauthPoisoned)};
  core::PoisonLock<std::optional<std::string>> purpose{std::string(kOauthPoisoned)};
};

}  // namespace quorval::app::oauth
