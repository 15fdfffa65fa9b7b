#pragma once

// The process environment as the extension side reads it, replaceable in tests.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorval::chrome_extension {

// A variable's value, or none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The running process's own environment.
EnvLookup process_environment();

}  // namespace quorval::chrome_extension
