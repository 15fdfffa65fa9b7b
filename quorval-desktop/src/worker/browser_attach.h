#pragma once

// The worker's side of a browser task: the service's "attach_extension" frame. It decides whether
// the user's browser may be taken now, reserves it, has the program connect the relay session to the
// extension, tells the service whether that worked, keeps the session in the relay-session map while
// it lasts (so the status, the exit hook and wait_idle see it) and cleans up when it ends. An
// interactive attach may take the browser over from a background one.
//
// The worker lock is taken at most three times (admission, entry, clean-up) and never across the
// connect or the wait for the session's end.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/watch.h"
#include "worker/server_frame.h"

namespace quorval::worker {

class Worker;

// What the program is asked to connect, fields in the order of the relay connect's request.
struct BrowserTask {
  std::string session_id;
  std::string relay_url;
  std::string ticket;
  std::vector<std::string> origins;
  std::optional<std::string> run_id;
  std::optional<std::string> task_profile;
  std::optional<Owner> owner;
  bool allow_navigation = false;
  bool background = true;
};

// A connected session as the worker follows it: its run state (to ask it to give way or stop), its
// end reason (255 until it ended; the reason's byte afterwards) and whether a write command is out at
// the extension (still set at the end when the session ended before that write's reply came back).
struct BrowserSessionHandle {
  core::StatusValue run_state;
  core::StatusValue end_reason;
  std::shared_ptr<std::atomic<bool>> in_flight_write = std::make_shared<std::atomic<bool>>(false);
};

enum class BrowserErrorKind : std::uint8_t { needs_chrome = 0, busy = 1, refused = 2, failed = 3 };

struct BrowserTaskError {
  std::string message;
  BrowserErrorKind kind = BrowserErrorKind::failed;
};

using BrowserConnect =
    std::function<boost::asio::awaitable<std::expected<BrowserSessionHandle, BrowserTaskError>>(
        BrowserTask task)>;
// The outcome a session that ended with a write still out at the extension reports, whatever its
// end reason: nobody knows whether that write took effect.
inline constexpr std::string_view kWriteInFlightOutcome = "uncertain";
// The word of an end-reason byte ("closed", "relay_dropped", "extension_lost", "aborted", "yielded").
using EndReasonWord = std::function<std::string(std::uint8_t)>;

// "needs_chrome", "busy", "refused", "failed".
std::string_view browser_error_word(BrowserErrorKind kind);

// True for 1 to 64 characters, each an ASCII letter, digit, "-" or "_".
bool is_valid_session_id(std::string_view id);

// One attach, from admission to the session's end.
boost::asio::awaitable<void> attach_extension_relay(std::shared_ptr<Worker> worker, AttachExtension frame,
                                                    BrowserConnect connect, EndReasonWord end_word);

}  // namespace quorval::worker
