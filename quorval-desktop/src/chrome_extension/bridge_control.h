#pragma once

// What the discovery refresh and the extension status need of the loopback bridge. The bridge owns
// every field behind these calls and the locks that guard them; each call takes and releases its
// own locks, so a caller holds none of the bridge's locks between two calls. The refresh calls them
// under its refresh lock, which comes before every lock of the bridge.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "shell/app.h"

namespace quorval::chrome_extension {

class BridgeControl {
 public:
  virtual ~BridgeControl() = default;

  // Makes the bridge ready for `extension_id`: success, or one sentence for the user. While the
  // accept loop runs for this same id it returns success at once and changes nothing; otherwise
  // it builds a new bridge (host registration, listener, token, connection file), ending the old one.
  virtual boost::asio::awaitable<std::expected<void, std::string>> start(shell::AppHandle app,
                                                                         std::string extension_id) = 0;

  // The tear-down, in this order: the accepting flag off; the accept loop aborted; then under the
  // bridge setup lock the token cleared, the live connection told to stop, the connection sender
  // dropped, the extension id cleared, the activity store emptied and "connection.json" deleted
  // (a missing bridge folder or file is ignored). Cannot fail; the host manifest stays.
  virtual boost::asio::awaitable<void> stop() = 0;

  // The extension id the bridge serves, or none.
  virtual boost::asio::awaitable<std::optional<std::string>> served_extension_id() = 0;

  // Whether new connections may be admitted.
  virtual void set_accepting(bool accepting) = 0;

  // A relay session of the web interface is attached and its pump task has not finished.
  virtual boost::asio::awaitable<bool> relay_session_running() = 0;

  // A teach recording is held whose state is not "interrupted".
  virtual boost::asio::awaitable<bool> recording_active() = 0;

  // A connection sender is present and its channel is not closed.
  virtual boost::asio::awaitable<bool> connection_live() = 0;

  // The accept task slot holds a task that has not finished.
  virtual boost::asio::awaitable<bool> accept_loop_running() = 0;
};

// The stand-in until the bridge is part of the program: nothing runs, and a start is refused with
// a sentence, so a found extension is reported as not connected rather than as ready.
class UnavailableBridgeControl final : public BridgeControl {
 public:
  boost::asio::awaitable<std::expected<void, std::string>> start(shell::AppHandle, std::string) override {
    co_return std::unexpected(std::string("The local Chrome bridge is not available in this version yet."));
  }
  boost::asio::awaitable<void> stop() override { co_return; }
  boost::asio::awaitable<std::optional<std::string>> served_extension_id() override {
    co_return std::nullopt;
  }
  void set_accepting(bool) override {}
  boost::asio::awaitable<bool> relay_session_running() override { co_return false; }
  boost::asio::awaitable<bool> recording_active() override { co_return false; }
  boost::asio::awaitable<bool> connection_live() override { co_return false; }
  boost::asio::awaitable<bool> accept_loop_running() override { co_return false; }
};

class ChromeExtensionState;
class NativeHostPlatform;

// The program's bridge behind this interface: `state`'s accept loop, shared bridge state and relay
// connection, with `platform` for the host's files and registration.
std::shared_ptr<BridgeControl> make_bridge_control(std::shared_ptr<ChromeExtensionState> state,
                                                   std::shared_ptr<NativeHostPlatform> platform);

}  // namespace quorval::chrome_extension
