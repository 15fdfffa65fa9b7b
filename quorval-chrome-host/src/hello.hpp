#pragma once

#include <string>
#include <string_view>

namespace quorval::chrome_host {

// The hello body: compact JSON, keys in sorted order, strings escaped as JSON requires and every other
// byte (non-ASCII included) written as it is.
std::string build_hello(std::string_view extension_id, std::string_view token);

}  // namespace quorval::chrome_host
