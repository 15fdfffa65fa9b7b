#include "operator/records_goal.h"

#include <array>
#include <string_view>
#include <utility>

namespace quorval::operator_ {
namespace {

struct TargetArity {
  std::string_view word;
  std::size_t fields;
};
constexpr std::array<TargetArity, 5> kTargetArity{{
    {"node", 1},
    {"ocr", 1},
    {"coordinates", 3},
    {"focused", 0},
    {"none", 0},
}};

}  // namespace

std::expected<ActionTarget, core::JsonError> read_action_target(const core::JsonValue& value) {
  if (value.is_array() && !value.as_array().empty() && value.as_array()[0].is_string()) {
    const auto& items = value.as_array();
    const std::size_t given = items.size() - 1;
    for (const auto& a : kTargetArity) {
      if (a.word != items[0].as_string()) continue;
      if (given > a.fields) {
        return std::unexpected(core::json_invalid_length(
            given, std::to_string(a.fields) + (a.fields == 1 ? " element" : " elements") + " in sequence"));
      }
      break;
    }
  }
  return core::json_description<ActionTarget>().read(value);
}

}  // namespace quorval::operator_
