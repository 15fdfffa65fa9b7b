#pragma once

// The JSON writer: compact text (no white space between tokens), strings with the standard escapes and
// everything else of UTF-8 as it is, integers in decimal, a 64-bit float as the shortest text that
// reads back as the same double (a whole value keeps ".0": 10.0), a 32-bit float as the shortest text
// that reads back as the same float (0.8f is "0.8"), a value that is not finite as null.
//
// It never throws. A string that is not valid UTF-8 makes the whole write fail with an error (no
// partial text leaves the writer); nothing else can fail.
//
// Objects of a JsonValue are written in the order they hold (ascending keys for a sorted value);
// records are written in their declared field order (json_record.h).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_value.h"

namespace quorval::core {

// A streaming writer for hand-written shapes (a frame whose first keys are not a record's, a record's
// fields spliced into a larger object). Calls must form one well-formed value; key() only inside an
// object, before each member's value.
class JsonWriter {
 public:
  void null();
  void boolean(bool b);
  void integer(std::int64_t i);
  void unsigned_integer(std::uint64_t u);
  void f64(double d);
  void f32(float f);
  void string(std::string_view s);
  void value(const JsonValue& v);

  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

  // Marks the write as failed (a value that has no JSON form); the first reason is kept.
  void fail(std::string reason);
  bool failed() const noexcept { return failed_; }

  // The text, or the first failure.
  std::expected<std::string, JsonError> finish() &&;

 private:
  void separate();

  std::string out_;
  bool need_comma_ = false;
  bool failed_ = false;
  std::string failure_;
};

// Compact text of a value.
std::expected<std::string, JsonError> write_json(const JsonValue& value);

// Number texts as the writer puts them (also for messages): "10.0", "0.8", "1e21", "null".
std::string format_f64(double d);
std::string format_f32(float f);

}  // namespace quorval::core
