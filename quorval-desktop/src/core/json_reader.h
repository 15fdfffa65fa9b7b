#pragma once

// The strict JSON text reader. Every JSON text that enters the program (command arguments, service
// replies and frames, helper replies, bridge frames, stored files) is parsed here and nowhere else.
//
// What it refuses: text that is not valid UTF-8 (also inside strings, also as escaped lone
// surrogates), any NUL byte, a byte-order mark, comments, anything but white space after the value,
// nesting deeper than `max_depth`, and floats beyond the 64-bit range (1e400). Numbers are read in the
// C locale whatever the process locale. Integers beyond 64 bits are kept as floats (2^64, -2^63-1).

#include <cstddef>
#include <expected>
#include <string_view>

#include "core/json_value.h"

namespace quorval::core {

enum class JsonKeys {
  // Each key once, the last one met winning, members in ascending byte order: arguments, replies,
  // bodies, files.
  sorted_last_wins,
  // Members in the order met, repeated keys kept: frames, where a field given twice refuses the frame.
  ordered_with_repeats,
};

struct JsonReadOptions {
  JsonKeys keys = JsonKeys::sorted_last_wins;
  // Levels of arrays and objects allowed, the outermost counting as the first.
  std::size_t max_depth = 127;
};

// Parses one JSON text (white space allowed around the value). The error is one line naming the
// first problem and where it was met.
std::expected<JsonValue, JsonError> parse_json(std::string_view text, JsonReadOptions options = {});

}  // namespace quorval::core
