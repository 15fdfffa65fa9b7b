#include "operator/computer_use.h"

#include <algorithm>

namespace quorval::operator_ {

std::expected<core::JsonValue, std::string> handle_computer_request(ComputerSessions& sessions,
                                                                    std::string_view session_id,
                                                                    std::string_view /*request_id*/,
                                                                    std::string_view operation,
                                                                    const core::JsonValue& /*arguments*/) {
  if (std::find(kComputerOperations.begin(), kComputerOperations.end(), operation) ==
      kComputerOperations.end()) {
    return std::unexpected(std::string(kUnsupportedComputerOperation));
  }
  if (operation == "release_control") sessions.remove(session_id);
  return std::unexpected(std::string(kComputerUseUnavailable));
}

std::expected<core::JsonValue, std::string> computer_request(OperatorState& state,
                                                             std::string_view session_id,
                                                             std::string_view request_id,
                                                             std::string_view operation,
                                                             const core::JsonValue& arguments) {
  return handle_computer_request(state.computer_sessions(), session_id, request_id, operation, arguments);
}

core::JsonValue computer_cancel(OperatorState& state, std::string_view session_id) {
  state.computer_sessions().signal(session_id);
  return nullptr;
}

}  // namespace quorval::operator_
