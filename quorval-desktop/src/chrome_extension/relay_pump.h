#pragma once

// The relay pump of one extension relay session: a task that owns the service's relay WebSocket for
// the session's life. It presents the ticket, reports readiness when the service says so, forwards
// each allowed command to the extension with the lease's identity written into it and carries the
// reply back, one command at a time, renews a background bot's lease, releases the lease at the end
// and publishes why the session ended.
//
// The pump shares with the rest of the program only the handles of its RelayAttachment and the
// fields of ChromeExtensionState; it takes no lock while it waits on the relay or the extension.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "chrome_extension/bridge_connection.h"
#include "chrome_extension/bridge_state.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/json_value.h"

namespace quorval::chrome_extension {

class ChromeExtensionState;

enum class RelayEndReason : std::uint8_t {
  closed = 0,
  relay_dropped = 1,
  extension_lost = 2,
  aborted = 3,
  yielded = 4
};

inline constexpr std::size_t kMaxRelayMessageBytes = 900000;
inline constexpr auto kRelayOpenTimeout = std::chrono::seconds(15);
inline constexpr auto kBackgroundLeaseRenewal = std::chrono::seconds(40);
// Liveness of the relay WebSocket: after this long with nothing heard a ping goes out, and a relay
// that then stays silent (no pong, no message) for the pong limit has dropped.
inline constexpr auto kRelayPingIdle = std::chrono::seconds(20);
inline constexpr auto kRelayPongLimit = std::chrono::seconds(10);

// "closed", "relay_dropped", "extension_lost", "aborted", "yielded".
std::string_view relay_end_reason_word(RelayEndReason reason);
// The word as a JSON string.
core::JsonValue serialize_relay_end_reason(RelayEndReason reason);
// The reason of a published end-reason byte; none for 255 (not ended) or an unknown byte.
std::optional<RelayEndReason> relay_end_reason_of(std::uint8_t value);

// The methods the service may have the extension run (exact, case-sensitive).
bool is_relay_method(std::string_view method);
bool is_relay_method(const core::JsonValue* method);
// Methods whose outcome is uncertain when the extension is lost while they run.
bool is_write_method(std::string_view method);

// Completes with the run state's value once `condition` holds (tested at once, then on every change).
template <class Condition>
boost::asio::awaitable<std::uint8_t> wait_relay_state_change(const core::StatusValue& run_state,
                                                             Condition condition) {
  auto watcher = run_state.watch();
  co_return co_await watcher.wait_for(condition);
}

// The relay's end reason once it is set, at most `timeout` of `clock`; none when it is not set by
// then. A pump that went away without setting it has left "aborted" behind.
boost::asio::awaitable<std::optional<RelayEndReason>> wait_relay_end(const RelayAttachment& relay,
                                                                     core::Clock& clock,
                                                                     core::Duration timeout);

// What the relay connect hands a pump, by value.
struct RelayPumpInputs {
  BridgeEventSink emit;  // events to the web interface; empty: none are sent
  std::string session_id;
  std::string generation;
  std::optional<core::Duration> renewal_interval;  // a background bot's lease renewal
  std::shared_ptr<ChromeExtensionState> extension;
  std::string relay_url;
  std::string ticket;
  core::OneshotSender<std::monostate> ready;  // fired once on the service's readiness message
  RelayAttachment relay;                      // the pump's side of the attachment
  std::shared_ptr<core::Clock> clock;
  std::shared_ptr<boost::asio::ssl::context> tls;  // for "wss"; empty: the system's trust
};

// The task body. Its only outcome is the end reason, set as its last act; a pump stopped from
// outside (its task aborted) leaves "aborted" without releasing the lease.
boost::asio::awaitable<void> run_relay_pump(RelayPumpInputs inputs);

}  // namespace quorval::chrome_extension
