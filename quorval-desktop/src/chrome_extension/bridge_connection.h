#pragma once

// The bridge's accept loop and its connection tasks. One connection task per accepted socket: it
// checks the hello, is admitted as the one live connection (or closed without a word), writes the
// ready reply, then carries extension commands out and replies back, matched by `id`, and acts on
// the extension's bridge events. Only the connection task touches its socket; the rest of the
// program reaches it through the command channel in the shared bridge state.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "chrome_extension/bridge_state.h"
#include "core/clock.h"
#include "core/json_value.h"
#include "core/runtime.h"

namespace quorval::chrome_extension {

inline constexpr std::string_view kActivityEvent = "chrome-extension-activity";
inline constexpr std::string_view kMissingRequestIdentity = "Missing request identity";
inline constexpr std::string_view kDuplicateOperation = "Duplicate in-flight operation";
inline constexpr std::string_view kDisconnectedUncertain =
    "Extension disconnected. Any in-flight write has an uncertain outcome.";
inline constexpr auto kHelloTimeout = std::chrono::seconds(5);
// How long a refused peer gets to take its refusal before it is closed anyway.
inline constexpr auto kRefusalWriteTimeout = std::chrono::seconds(2);
// Connections that have not yet passed the hello, at most; a newcomer beyond them is closed at once.
inline constexpr std::size_t kMaxUnauthenticatedConnections = 8;
// After a failed accept (out of file descriptors, say), the listener waits this long and goes on.
inline constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

// Events for the web interface; may be empty (nothing is emitted).
using BridgeEventSink = std::function<void(std::string_view event, const core::JsonValue& payload)>;

// What the accept loop and its connections run with.
struct BridgeRuntime {
  boost::asio::any_io_executor executor;  // connection tasks are spawned here
  std::shared_ptr<core::Clock> clock;     // measures the hello deadline
  // Where the owner of each accepted connection is looked up (netlink, else /proc/net/tcp, which a
  // busy machine makes large): never on the runtime's threads. None: on the accept loop's thread.
  core::BlockingPool* blocking = nullptr;
  // Who holds the other end of an accepted socket (none: the kernel cannot name it). Empty: the
  // kernel's tables; a test puts its own here to hold the answer or give another user's.
  std::function<std::optional<uid_t>(int fd)> peer_owner;
  BridgeEventSink emit;
};

// One place among the connections that have not yet passed the hello; given back when dropped.
class HelloSlot {
 public:
  HelloSlot() = default;
  explicit HelloSlot(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {}
  HelloSlot(HelloSlot&& o) noexcept : count_(std::move(o.count_)) {}
  HelloSlot& operator=(HelloSlot&& o) noexcept {
    release();
    count_ = std::move(o.count_);
    return *this;
  }
  ~HelloSlot() { release(); }
  void release() {
    if (count_) count_->fetch_sub(1);
    count_.reset();
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

// Until aborted: one connection task per accepted socket of our own user, not waited for (another
// user's connection, as the kernel names its owner, is closed at once and holds no slot). At most
// kMaxUnauthenticatedConnections wait for their hello at once. A failed accept is logged (once per
// run of failures) and retried after kAcceptBackoff; a socket that cannot be set up is closed alone.
boost::asio::awaitable<void> accept_bridge_connections(boost::asio::ip::tcp::acceptor listener,
                                                       std::shared_ptr<ExtensionBridgeState> state,
                                                       std::string bridge_token, std::string extension_id,
                                                       BridgeRuntime runtime);

// One connection, from the hello to its end.
boost::asio::awaitable<void> handle_bridge_connection(std::shared_ptr<boost::asio::ip::tcp::socket> socket,
                                                      std::shared_ptr<ExtensionBridgeState> state,
                                                      std::string bridge_token, std::string extension_id,
                                                      BridgeRuntime runtime, HelloSlot hello_slot = {});

}  // namespace quorval::chrome_extension
