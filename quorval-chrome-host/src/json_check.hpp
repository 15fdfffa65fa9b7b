// Strict JSON checking for bridge frames and the connection file: exactly one value, valid UTF-8
// (also inside \u escapes: no lone surrogates), at most bridge_frame::kMaxNestingDepth levels of nested
// arrays and objects, and
// nothing but space, tab, carriage return or line feed around it. The checker never builds a value, so
// a body that passes is forwarded exactly as it was read.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <quorval/bridge_frame.hpp>

namespace quorval::chrome_host {

inline constexpr int kMaxJsonDepth = static_cast<int>(bridge_frame::kMaxNestingDepth);

bool is_strict_json(std::string_view text) noexcept;

// The members of a root object, decoded: a member whose value is a string maps to that string, any
// other member to nullopt. A root that is not an object yields no members. A repeated key keeps its last
// value. Fails (with no members) when `text` is not strict JSON.
using JsonMembers = std::unordered_map<std::string, std::optional<std::string>>;
std::optional<JsonMembers> read_root_members(std::string_view text);

}  // namespace quorval::chrome_host
