#pragma once

// The extension trust inventory compiled into the program: one JSON text {"protocol": 1,
// "manifest": the accepted release's manifest.json without "key" and "update_url", "files": each
// packaged file's path (with "/") mapped to the lower-case hex SHA-256 of its content}.
// It is a build input (QUORVAL_EXTENSION_TRUST_INVENTORY, see cmake/extension.cmake).

#include <string_view>

namespace quorval::config {

std::string_view extension_trust_inventory_text() noexcept;

}  // namespace quorval::config
