#pragma once

// One input step for the native helper, made from a proposal. Written only: as text inside a step
// record, or as a JSON value (keys sorted) that the helper transport rewrites into its act request.
// "wait" and "finish" never reach the helper.

#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

#include "core/json_record.h"

namespace quorval::operator_ {

struct ClickAction {
  double x = 0;
  double y = 0;
  std::uint8_t count = 1;
};
struct TypeAction {
  std::string value;
  bool replace = false;  // the value replaces what the element holds
};
struct TypeIntoAction {
  double x = 0;
  double y = 0;
  std::string value;
  bool replace = false;
};
struct KeyAction {
  std::string value;
};
struct ScrollAction {
  std::int32_t amount = 0;
};
struct WaitAction {
  std::uint64_t milliseconds = 0;
};
struct FinishAction {};

struct NativeAction : std::variant<ClickAction, TypeAction, TypeIntoAction, KeyAction, ScrollAction,
                                   WaitAction, FinishAction> {
  using variant::variant;
};

inline auto describe_json(std::type_identity<ClickAction>) {
  using A = ClickAction;
  return core::json_record<A>("NativeAction::Click", core::required_field("x", &A::x),
                              core::required_field("y", &A::y), core::required_field("count", &A::count));
}
inline auto describe_json(std::type_identity<TypeAction>) {
  using A = TypeAction;
  return core::json_record<A>("NativeAction::Type", core::required_field("value", &A::value),
                              core::required_field("replace", &A::replace));
}
inline auto describe_json(std::type_identity<TypeIntoAction>) {
  using A = TypeIntoAction;
  return core::json_record<A>("NativeAction::TypeInto", core::required_field("x", &A::x),
                              core::required_field("y", &A::y), core::required_field("value", &A::value),
                              core::required_field("replace", &A::replace));
}
inline auto describe_json(std::type_identity<KeyAction>) {
  return core::json_record<KeyAction>("NativeAction::Key", core::required_field("value", &KeyAction::value));
}
inline auto describe_json(std::type_identity<ScrollAction>) {
  return core::json_record<ScrollAction>("NativeAction::Scroll",
                                         core::required_field("amount", &ScrollAction::amount));
}
inline auto describe_json(std::type_identity<WaitAction>) {
  return core::json_record<WaitAction>("NativeAction::Wait",
                                       core::required_field("milliseconds", &WaitAction::milliseconds));
}
inline auto describe_json(std::type_identity<FinishAction>) {
  return core::json_record<FinishAction>("NativeAction::Finish");
}
inline auto describe_json(std::type_identity<NativeAction>) {
  return core::json_union<NativeAction>(
      "NativeAction", "type", core::json_tag<ClickAction>("click"), core::json_tag<TypeAction>("type"),
      core::json_tag<TypeIntoAction>("type_into"), core::json_tag<KeyAction>("key"),
      core::json_tag<ScrollAction>("scroll"), core::json_tag<WaitAction>("wait"),
      core::json_tag<FinishAction>("finish"));
}

}  // namespace quorval::operator_
