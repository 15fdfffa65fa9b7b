#pragma once

// Built-in settings of the device link. `service_domain` is the registrable domain to which alone
// the device credential is sent (lower case, no trailing dot); every subdomain of it is accepted too.

#include <chrono>
#include <string_view>

namespace quorval::worker {

inline constexpr std::string_view default_service_domain = "quorval.app";

}  // namespace quorval::worker
