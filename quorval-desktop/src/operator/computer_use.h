#pragma once

// General computer-use requests of the web interface. This build performs none of them: a known
// operation is answered with one fixed sentence, an unknown one with another. The session registry
// they touch lives in `OperatorState`.

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "core/json_value.h"
#include "operator/operator_state.h"

namespace quorval::operator_ {

inline constexpr std::string_view kComputerUseUnavailable =
    "General app control currently requires the macOS desktop build.";
inline constexpr std::string_view kUnsupportedComputerOperation = "Unsupported computer operation";

inline constexpr std::array<std::string_view, 12> kComputerOperations{
    "key",       "apps",       "type",       "click",       "scroll",        "app_state",
    "set_value", "app_action", "screenshot", "resolve_app", "start_control", "release_control",
};

// The body of `computer_request`: always an error sentence. Matching is exact on the whole operation;
// "release_control" first drops the session's registry entry. The request id and arguments are not
// used.
std::expected<core::JsonValue, std::string> handle_computer_request(ComputerSessions& sessions,
                                                                    std::string_view session_id,
                                                                    std::string_view request_id,
                                                                    std::string_view operation,
                                                                    const core::JsonValue& arguments);

std::expected<core::JsonValue, std::string> computer_request(OperatorState& state,
                                                             std::string_view session_id,
                                                             std::string_view request_id,
                                                             std::string_view operation,
                                                             const core::JsonValue& arguments);

// Advances the stop counter of the session, if registered; answers null, never fails.
core::JsonValue computer_cancel(OperatorState& state, std::string_view session_id);

}  // namespace quorval::operator_
