#pragma once

// The DevTools broker: the one task that owns the program's WebSocket to Chrome's browser-level
// DevTools endpoint. A remote-debugging session attaches to it as its client; the client's requests
// pass the command policy (devtools_policy.h) and get broker ids of their own on the way to Chrome,
// and Chrome's replies and events are matched back and filtered before the client sees them. Each
// client's attach switches target discovery on, so a tab that leaves the scope is seen to. When a
// client is replaced or leaves, Chrome's target discovery and auto-attach are switched off and every
// DevTools session seen is detached.
//
// Ownership: all broker state lives in the broker task and needs no lock. Commands arrive through
// its bounded command channel from any thread. The broker never waits to hand a message to its
// client: a client that cannot keep up ends the broker, so a slow relay never stalls Chrome.
// Log target: quorval_desktop_lib::chrome::devtools_broker.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "chrome/devtools_policy.h"
#include "core/channel.h"
#include "core/runtime.h"
#include "core/websocket_client.h"

namespace quorval::chrome {

inline constexpr std::size_t kBrokerCommandCapacity = 256;
inline constexpr std::size_t kClientChannelCapacity = 256;
inline constexpr std::size_t kMaxDevToolsMessageBytes = 8388608;
// Chrome's own protocol messages nest far less deeply than this.
inline constexpr std::size_t kMaxDevToolsJsonDepth = 1000;

struct BrokerAttach {
  std::string ehr_origin;
  std::vector<std::string> allowed_origins;
  core::Sender<JsonValue> client;
  std::uint64_t client_id = 0;
  bool allow_navigation = false;
};
struct BrokerRequest {
  std::uint64_t client_id = 0;
  JsonValue request;
};
struct BrokerDetach {
  std::uint64_t client_id = 0;
};
using BrokerCommand = std::variant<BrokerAttach, BrokerRequest, BrokerDetach>;

// A running broker: where its commands go and its task.
struct ChromeBroker {
  core::Sender<BrokerCommand> commands;
  core::TaskHandle<void> task;
};

// The WebSocket options both DevTools peers are read with (Chrome and the service's relay).
core::WebSocketOptions devtools_websocket_options();

// Starts the broker on an open DevTools WebSocket, as a task of `runtime`.
ChromeBroker start_chrome_broker(core::Runtime& runtime, std::shared_ptr<core::WebSocketConnection> devtools);

// The broker's loop; ends when Chrome's WebSocket or the command channel ends, or on a fault.
boost::asio::awaitable<void> run_chrome_broker(std::shared_ptr<core::WebSocketConnection> devtools,
                                               core::Receiver<BrokerCommand> commands);

// The broker's own request ids: -1, -2, ... over its whole life.
class OwnIds {
 public:
  std::int64_t next() { return --last_; }

 private:
  std::int64_t last_ = 0;
};

// Switches Chrome's target discovery on for the broker's own connection; its replies carry the
// broker's negative ids and reach no client. True when the message was sent.
boost::asio::awaitable<bool> start_target_discovery(core::WebSocketConnection& devtools, OwnIds& ids);

// Switches target discovery and auto-attach off, then detaches each known session (emptying the
// set). True when every message was sent.
boost::asio::awaitable<bool> reset_chrome_targets(core::WebSocketConnection& devtools, OwnIds& ids,
                                                  StringSet& known_sessions);

}  // namespace quorval::chrome
