#pragma once

// The one JSON value of the program: what the strict reader (json_reader.h) produces, what records
// (json_record.h) are read from and what "JSON value" fields hold.
//
// Unlike nlohmann::json it keeps apart what the record rules need kept apart:
// - an integer (written without fraction or exponent) is never a float: 30, 30.0 and 3e1 are three
//   different values, and equality (json_equal) never makes an integer equal to a float;
// - a float keeps the text it was read from, so a 32-bit field is read from the text and not from a
//   rounded double;
// - an object is a list of members. Parsed in sorted mode (and built with set()) it holds each key once
//   in ascending byte order; parsed in ordered mode it holds the keys in the order met, repeats kept,
//   so a record read from it can refuse a field given twice.
//
// A JsonValue is a plain value: copy, move, compare; no sharing, no global state.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quorval::core {

// One error of reading or writing JSON: a single line, passed on verbatim by callers that show it.
struct JsonError {
  std::string message;
  // The text is well formed but holds a number beyond the 64-bit float range (1e400): a reader that
  // frames its messages may drop that one message and carry on.
  bool number_out_of_range = false;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

enum class JsonKind : std::uint8_t { null, boolean, integer, floating, string, array, object };

class JsonValue;
struct JsonMember;
using JsonArray = std::vector<JsonValue>;
using JsonObject = std::vector<JsonMember>;

class JsonValue {
 public:
  // A float with the JSON text it was read from; `text` is never empty.
  struct Float {
    double value = 0.0;
    std::string text;
  };

  JsonValue() noexcept = default;  // null
  JsonValue(std::nullptr_t) noexcept {}
  JsonValue(bool b) noexcept : v_(b) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) JsonValue(I i)
  noexcept {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        v_ = static_cast<std::int64_t>(i);
        return;
      }
    }
    v_ = static_cast<std::uint64_t>(i);
  }
  // A float built in memory; its text is the shortest text that reads back as `d`. Not-finite values
  // are kept (and written as null).
  JsonValue(double d);
  JsonValue(std::string s) noexcept : v_(std::move(s)) {}
  JsonValue(std::string_view s) : v_(std::string(s)) {}
  JsonValue(const char* s) : v_(std::string(s)) {}
  JsonValue(JsonArray a) noexcept : v_(std::move(a)) {}

  static JsonValue array(std::initializer_list<JsonValue> items = {});
  static JsonValue object() { return JsonValue(ObjectTag{}); }
  // A float as read from JSON text (the reader's constructor).
  static JsonValue from_float_text(double value, std::string text);
  // An object from members as given, order and repeats kept (the ordered reader's constructor).
  static JsonValue object_from_members(JsonObject members);

  JsonKind kind() const noexcept;
  bool is_null() const noexcept { return std::holds_alternative<std::monostate>(v_); }
  bool is_bool() const noexcept { return std::holds_alternative<bool>(v_); }
  bool is_integer() const noexcept {
    return std::holds_alternative<std::int64_t>(v_) || std::holds_alternative<std::uint64_t>(v_);
  }
  bool is_float() const noexcept { return std::holds_alternative<Float>(v_); }
  bool is_number() const noexcept { return is_integer() || is_float(); }
  bool is_string() const noexcept { return std::holds_alternative<std::string>(v_); }
  bool is_array() const noexcept { return std::holds_alternative<JsonArray>(v_); }
  bool is_object() const noexcept { return std::holds_alternative<JsonObject>(v_); }

  // Accessors: each needs the matching kind. A mismatch is a bug: it asserts in debug builds and
  // otherwise gives an empty value (false, 0, "", [], {}), the mutable ones first making this value
  // an empty one of the asked kind.
  bool as_bool() const;
  // An integer below zero (always held as signed) ...
  bool is_negative_integer() const noexcept { return std::holds_alternative<std::int64_t>(v_); }
  std::int64_t as_negative_integer() const;
  // ... and one of zero or above (always held as unsigned).
  std::uint64_t as_unsigned_integer() const;
  const Float& as_float() const;
  // Any number as the nearest double (integers converted).
  double as_double() const;
  const std::string& as_string() const;
  std::string& as_string();
  const JsonArray& as_array() const;
  JsonArray& as_array();
  const JsonObject& members() const;
  JsonObject& members();

  // Objects: the first member with exactly this key, or nullptr (also when this is no object).
  const JsonValue* find(std::string_view key) const noexcept;
  JsonValue* find(std::string_view key) noexcept;
  // Objects: sets `key`, keeping keys unique and in ascending byte order (turns null into an object).
  // For a sorted object only; make an ordered one canonical() first.
  JsonValue& set(std::string key, JsonValue value);
  // Arrays: appends (turns null into an array).
  void push_back(JsonValue value);
  // Number of elements of an array or members of an object; 0 otherwise.
  std::size_t size() const noexcept;

  // This value with every object's keys made unique (last wins) and sorted, as the sorted reader gives.
  JsonValue canonical() const&;
  JsonValue canonical() &&;
  bool is_canonical() const noexcept;

  // Strict equality (see json_equal).
  friend bool operator==(const JsonValue& a, const JsonValue& b) noexcept;

 private:
  struct ObjectTag {};
  explicit JsonValue(ObjectTag);

  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, Float, std::string, JsonArray, JsonObject>
      v_;
};

struct JsonMember {
  std::string key;
  JsonValue value;
  friend bool operator==(const JsonMember&, const JsonMember&) = default;
};

// Strict JSON equality: kinds must match (an integer never equals a float, 1 != 1.0), integers and
// floats compare by value, strings byte for byte, arrays element by element, objects as sets of
// members whatever their order (with repeated keys, repeats of one key must also come in the same
// order).
bool json_equal(const JsonValue& a, const JsonValue& b) noexcept;

// Test output (GoogleTest finds these by argument-dependent lookup): the compact text of the value.
void PrintTo(const JsonValue& v, std::ostream* os);
void PrintTo(const JsonError& e, std::ostream* os);

// The word for a JSON kind ("null", "boolean", "integer", "floating point", "string", "sequence",
// "map"), as reader errors name them.
std::string_view json_kind_word(JsonKind kind) noexcept;

}  // namespace quorval::core
