#pragma once

// Bridges between JsonValue and nlohmann::json, for code that hands JSON to or takes it from a library
// speaking nlohmann (the shell's key-value store, for instance). Records never go through nlohmann:
// read and write them with json_record.h.

#include <nlohmann/json.hpp>

#include "core/json_value.h"

namespace quorval::core {

// Repeated keys of an ordered value collapse to the last one; floats lose the text they were read from.
nlohmann::json to_nlohmann(const JsonValue& v);

// Objects come out sorted and unique, floats with their shortest text; binary values (which JSON text
// never holds) become arrays of byte values.
JsonValue from_nlohmann(const nlohmann::json& j);

}  // namespace quorval::core
