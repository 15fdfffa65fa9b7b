#pragma once

// The remote-debugging connection: the checks of `chrome_connect`, the location and contents of
// Chrome's DevToolsActivePort file, the client handle a session holds of the broker, and the relay
// reader task that serves a connected session.
//
// Linux: Chrome keeps DevToolsActivePort in its user data folder, "google-chrome" or "chromium"
// in the user's configuration folder ($XDG_CONFIG_HOME, else $HOME/.config).
// Log target: quorval_desktop_lib::chrome::connection.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "chrome/devtools_broker.h"
#include "chrome_extension/environment.h"
#include "core/channel.h"
#include "core/runtime.h"
#include "core/url.h"
#include "core/websocket_client.h"

namespace quorval::chrome {

inline constexpr std::string_view kRemoteDebuggingHint =
    "In Chrome, open chrome://inspect/#remote-debugging and enable remote debugging. Keep the EHR tabs "
    "open in that profile, then try Connect Chrome again. Allow Chrome's connection prompt when it appears.";
inline constexpr std::string_view kChromeReady = "Chrome is ready to connect.";
inline constexpr std::string_view kChromeDirectoryUnavailable = "Chrome directory unavailable";
inline constexpr std::string_view kInvalidChromeConnectionFile = "Invalid Chrome connection file";
inline constexpr std::string_view kInvalidConnectionAddress = "Invalid connection address";
inline constexpr std::string_view kRelayNotAllowed =
    "Chrome can connect only to the configured Quorval service or a local development backend.";
inline constexpr std::string_view kInvalidEhrOrigin = "Invalid EHR origin";
inline constexpr std::string_view kInvalidTaskScope = "Invalid task website scope";
inline constexpr std::string_view kInvalidConnectionTicket = "Invalid connection ticket";
inline constexpr std::string_view kConnectLockHeld =
    "A Chrome connection is already being established. Finish the connection prompt first.";
inline constexpr std::string_view kChromeConnectionUnavailable = "Chrome connection unavailable";
inline constexpr std::string_view kOtherSessionConnected =
    "Another Plavex session is connected to Chrome. Disconnect it before starting this task.";
inline constexpr std::string_view kChromeConnectTimedOut =
    "Chrome connection timed out. Allow the connection in Chrome, then try again.";
inline constexpr std::string_view kChromeConnectionEnded = "Chrome connection ended";
inline constexpr std::string_view kRelayTimedOut = "Quorval connection timed out";
inline constexpr std::string_view kRelayFailed = "Could not connect Chrome to this Plavex session";
inline constexpr std::string_view kTicketNotSent = "Could not authenticate the Chrome connection";
inline constexpr std::string_view kNotReady =
    "Chrome could not attach to the open EHR tabs. Check the Chrome profile and connection prompt, then "
    "reconnect.";
inline constexpr std::string_view kDisconnectDuringConnect =
    "Wait for the Chrome connection prompt to finish before disconnecting.";

inline constexpr std::size_t kMaxScopeOrigins = 12;
inline constexpr std::size_t kMinTicketBytes = 32;
inline constexpr std::size_t kMaxTicketBytes = 200;
inline constexpr std::size_t kMaxRelayMessageBytes = 8388608;

// Where DevToolsActivePort is: in the first of Chrome's and Chromium's user data folders that holds
// one, else in Chrome's. "Chrome directory unavailable" when neither XDG_CONFIG_HOME nor HOME is set.
std::expected<std::filesystem::path, std::string> read_devtools_active_port(
    const chrome_extension::EnvLookup& env);

// The browser-level DevTools WebSocket address written in the file's contents, or "Invalid Chrome
// connection file".
std::expected<std::string, std::string> devtools_browser_url(std::string_view contents);

// The relay address as a parsed URL: "wss" to the service domain or a subdomain of it, or "ws" to a
// local host, on a path "/api/v1/harness/sessions/…/chrome/relay", without user information, query
// or fragment. Otherwise one of the two refusal texts.
std::expected<core::Url, std::string> check_chrome_relay_url(std::string_view text,
                                                             std::string_view service_domain);

// True when any entry is not exactly an http or https origin.
bool parse_scope_origins(const std::vector<std::string>& origins);

// What the user is told when DevToolsActivePort cannot be read.
std::string remote_debugging_hint();

// The whole file as UTF-8 text; none when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

// What a connected session holds of the broker. Releasing it (explicitly or by dropping it) tries to
// queue Detach without waiting, then stops the broker: the end of a session always stops the broker
// that served it. Moves only; releasing twice is harmless.
class BrokerClient {
 public:
  BrokerClient(core::Sender<BrokerCommand> commands, core::TaskHandle<void> broker,
               std::shared_ptr<std::atomic<bool>> broker_stopping, std::uint64_t client_id);
  BrokerClient(BrokerClient&& other) noexcept;
  BrokerClient& operator=(BrokerClient&&) = delete;
  BrokerClient(const BrokerClient&) = delete;
  ~BrokerClient() { release(); }

  std::uint64_t client_id() const { return client_id_; }
  // Queues a request, waiting for room; false when the broker has ended (or this was released).
  boost::asio::awaitable<bool> request(JsonValue request);
  void release();

 private:
  std::optional<core::Sender<BrokerCommand>> commands_;
  core::TaskHandle<void> broker_;
  std::shared_ptr<std::atomic<bool>> broker_stopping_;
  std::uint64_t client_id_;
};

// The relay reader of one connected session: relays the service's DevTools requests to the broker
// and the broker's messages to the service, and fires `ready` at the service's first readiness
// message. Ends with the relay or the broker, releasing `client` and closing the relay.
boost::asio::awaitable<void> run_relay_reader(std::shared_ptr<core::WebSocketConnection> relay,
                                              BrokerClient client, core::Receiver<JsonValue> from_broker,
                                              core::OneshotSender<std::monostate> ready);

}  // namespace quorval::chrome
