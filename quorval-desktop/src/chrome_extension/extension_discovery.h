#pragma once

// Discovery of the product's extension in the browser's profiles, its trust check against the
// embedded inventory, and the refresh that keeps the bridge in line with what the browser holds.
//
// Where the profiles are is the platform's (chrome_paths.h).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "chrome_extension/chrome_paths.h"
#include "chrome_extension/discovery_result.h"
#include "chrome_extension/extension_discovery_state.h"
#include "core/json_value.h"
#include "shell/app.h"

namespace quorval::chrome_extension {

// Every file the scan reads is at most this long.
inline constexpr std::uintmax_t kMaxExtensionFileBytes = 33'554'432;
// Profile folders examined per profile root, the first in byte-wise name order.
inline constexpr std::size_t kMaxProfileFolders = 128;

// One scan over the process environment and the embedded inventory.
std::expected<DiscoveryResult, std::string> discover_extensions();
// One scan over the given environment and inventory text. Fails only with "Profile unavailable" or
// "The desktop extension trust inventory is invalid"; everything else is absorbed into the result.
// Reads files only, keeps nothing, logs nothing; blocking.
std::expected<DiscoveryResult, std::string> discover_extensions_with(const EnvLookup& env,
                                                                     std::string_view inventory_text);

// The JSON value of a regular file (links followed) of at most kMaxExtensionFileBytes; none for
// every failure (missing, unreadable, a folder, too long, not one JSON value).
std::optional<core::JsonValue> read_bounded_file(const std::filesystem::path& path);

// A path inside a folder: not empty, no "\\", ":" or NUL, no leading "/", no "." as first piece and
// no ".." anywhere (empty pieces and later "." pieces are passed over).
bool is_safe_relative_path(std::string_view text);

// The bridge refresh: a scan (or the cached one when force is off and it is younger than 5 s), then
// the bridge started for the single candidate, left alone, or torn down. Holds the refresh lock
// throughout. The error is one sentence: "Extension discovery was interrupted", the scan's own, or
// the bridge start's.
boost::asio::awaitable<std::expected<DiscoveryResult, std::string>> refresh_extension_bridge(
    shell::AppHandle app, ExtensionDiscoveryState& discovery, bool force);

// The same over the registered ExtensionDiscoveryState ("Extension discovery is not set up." when
// none is registered).
boost::asio::awaitable<std::expected<DiscoveryResult, std::string>> refresh_extension_bridge(
    shell::AppHandle app, bool force);

// Forever: one refresh with force off, a failure logged at level debug, then 10 s on the runtime's
// clock; the first pass runs at once. Ends only when the runtime stops.
boost::asio::awaitable<void> run_extension_discovery(shell::AppHandle app);

}  // namespace quorval::chrome_extension
