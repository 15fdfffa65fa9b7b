#pragma once

// The extension trust inventory: the embedded text the scan checks installed copies against, and
// the builder that makes an inventory from a packaged release folder.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorval::chrome_extension {

// The inventory compiled into this build.
std::string_view extension_trust_inventory();

// Whether `inventory_text` lists any packaged file. The source tree's default lists none, so a build
// made without a release's inventory can trust no installed copy.
bool trust_inventory_lists_files(std::string_view inventory_text);

// What the extension status says in such a build.
inline constexpr std::string_view kNoTrustInventory =
    "This desktop build was made without the extension trust inventory "
    "(QUORVAL_EXTENSION_TRUST_INVENTORY), so it cannot trust any installed Quorval extension.";

// The inventory of the release in `folder`, as compact JSON with the keys "protocol", "manifest"
// and "files" in this order: manifest.json without "key" and "update_url", and every other regular
// file below the folder (links are refused) with the lower-case hex SHA-256 of its content, keys
// sorted. Fails with a sentence naming what could not be read.
std::expected<std::string, std::string> make_trust_inventory(const std::filesystem::path& folder);

}  // namespace quorval::chrome_extension
