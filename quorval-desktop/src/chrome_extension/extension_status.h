#pragma once

// The extension status the web interface shows: whether the bridge and the extension are joined,
// and if not, what the user can do.

#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "chrome_extension/discovery_result.h"
#include "chrome_extension/extension_discovery_state.h"
#include "core/json_value.h"
#include "shell/app.h"

namespace quorval::chrome_extension {

struct ExtensionStatus {
  bool available = false;  // always equal to `connected`
  std::uint64_t candidate_count = 0;
  bool configured = false;  // the accept loop runs
  bool connected = false;   // a live extension connection
  bool detected = false;    // a candidate, or a disabled or incompatible copy
  std::string discovery_state;
  std::string message;
  friend bool operator==(const ExtensionStatus&, const ExtensionStatus&) = default;
};

// The status for a discovery result and the two bridge flags, by the first state row that holds.
// Without a trust inventory that lists files, every state but "connected" says kNoTrustInventory.
ExtensionStatus describe_extension_status(const DiscoveryResult& result, bool connected, bool configured,
                                          bool inventory_lists_files = true);

// The JSON object, keys in sorted order.
core::JsonValue extension_status_json(const ExtensionStatus& status);

// Refreshes the bridge (with `force`, never from the cache), then reads the connection and accept
// loop flags. The error is the refresh's sentence, unchanged.
boost::asio::awaitable<std::expected<ExtensionStatus, std::string>> extension_status(
    shell::AppHandle app, ExtensionDiscoveryState& discovery, bool force);

}  // namespace quorval::chrome_extension
