#pragma once

// Opening the extension's options page in the browser profile that holds the one verified copy.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "chrome_extension/extension_discovery_state.h"
#include "shell/app.h"

namespace quorval::chrome_extension {

// `page_url` with the query pair add=<origins joined by ","> appended (form-urlencoded), or
// "Invalid extension settings page" when the page URL does not parse.
std::expected<std::string, std::string> extension_settings_url(std::string_view page_url,
                                                               const std::vector<std::string>& origins);

// The whole command: scope check, refresh, the one candidate, the URL, the browser started
// detached. Success has no value; the error is one sentence.
boost::asio::awaitable<std::expected<void, std::string>> open_extension_settings(
    shell::AppHandle app, ExtensionDiscoveryState& discovery,
    std::optional<std::vector<std::string>> origins);

}  // namespace quorval::chrome_extension
