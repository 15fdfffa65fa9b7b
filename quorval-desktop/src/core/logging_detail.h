#pragma once

#include <memory>

#include <spdlog/sinks/sink.h>

namespace quorval::core::detail {

// The sink every logger of ours carries; it hands each line to the LogCaptures alive at that moment.
std::shared_ptr<spdlog::sinks::sink> capture_hub();

}  // namespace quorval::core::detail
