#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

namespace quorval::core {

// The logger of one module-path target ("quorval_desktop_lib::worker::ledger"), created on first use
// at level Info. Never log a URL query, a header value, a token or a request body.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace quorval::core
