#pragma once

// What one scan of the browser's profiles found: the verified copies of the extension and the
// counts of copies that carry its name but may not be joined to the bridge.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chrome_extension/environment.h"

namespace quorval::chrome_extension {

// The browser whose profile folder holds a copy; it is also the browser the settings page opens in.
enum class ChromeBrowser : std::uint8_t { chrome = 0, chromium = 1 };

struct ExtensionCandidate {
  std::string extension_id;  // 32 characters 'a'..'p'
  std::string profile;       // the profile folder's name, invalid UTF-8 replaced
  std::string options_page;  // relative to the extension root, as its manifest gives it
  ChromeBrowser browser = ChromeBrowser::chrome;
  friend bool operator==(const ExtensionCandidate&, const ExtensionCandidate&) = default;
};

struct DiscoveryResult {
  std::vector<ExtensionCandidate> candidates;  // sorted by profile, then extension id, then browser
  std::uint64_t disabled = 0;                  // named copies disabled in their profile
  std::uint64_t incompatible = 0;              // named, enabled copies that fail the trust check
  friend bool operator==(const DiscoveryResult&, const DiscoveryResult&) = default;
};

// Reads one environment variable; none when it is not set.

// The process's own environment.
std::optional<std::string> process_environment(std::string_view name);

}  // namespace quorval::chrome_extension
