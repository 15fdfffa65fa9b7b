#pragma once

// The program's own JSON values in tests: read from the test's text, written back, and as
// nlohmann::json, so that a test compares whole documents and a failure prints both.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"
#include "core/json_writer.h"

namespace quorval::testing {

// A JSON text the test wrote itself, read as the program reads one: a typo in it fails the test.
inline core::JsonValue json(std::string_view text) {
  auto v = core::parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(core::JsonValue());
}

// A value as the program writes it, for comparing with the text a test expects.
inline std::string compact(const core::JsonValue& v) {
  return core::write_json(v).value();
}

inline nlohmann::json as_json(const core::JsonValue& v) {
  return nlohmann::json::parse(core::write_json(v).value());
}

}  // namespace quorval::testing
