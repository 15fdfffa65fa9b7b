#pragma once

// Small helpers shared by the record suites: read a record from JSON text and give its error text
// (empty on success), or write a record and give its text.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/json_reader.h"
#include "core/json_record.h"

namespace quorval::operator_::testing_support {

// The reader's message for `text`, or "" when it reads. Text that does not even parse fails the test.
template <class T>
std::string read_error(std::string_view text, core::JsonKeys keys = core::JsonKeys::sorted_last_wins) {
  auto value = core::parse_json(text, {.keys = keys});
  if (!value) {
    ADD_FAILURE() << "test JSON does not parse: " << text << ": " << value.error().message;
    return "<unparsed>";
  }
  auto r = core::read_json<T>(*value);
  return r ? std::string() : r.error().message;
}

template <class T>
T read_ok(std::string_view text) {
  auto r = core::read_json_text<T>(text);
  if (!r) {
    ADD_FAILURE() << "does not read: " << text << ": " << r.error().message;
    return T{};
  }
  return std::move(*r);
}

template <class T>
std::string written(const T& x) {
  auto text = core::write_json(x);
  if (!text) {
    ADD_FAILURE() << "write failed: " << text.error().message;
    return {};
  }
  return *text;
}

// One row of a reader table: a name, the input, and the expected message ("" = reads).
struct ReadCase {
  const char* name;
  std::string (*read)(std::string_view, core::JsonKeys);
  const char* json;
  const char* error;
};

inline void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.name;
}

}  // namespace quorval::operator_::testing_support

namespace quorval::operator_::testing_support {
inline std::string case_name(const ::testing::TestParamInfo<ReadCase>& param) {
  return param.param.name;
}
}  // namespace quorval::operator_::testing_support
