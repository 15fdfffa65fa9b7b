#include "core/json_record.h"

#include <clocale>
#include <cstdlib>

#include <locale.h>

namespace quorval::core {
namespace {

// A string as messages quote it: in double quotes, with quote, backslash and control characters
// escaped.
std::string json_quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20) {
      static constexpr char hex[] = "0123456789abcdef";
      out += "\\u{";
      if (c >= 0x10) out += hex[c >> 4];
      out += hex[c & 0xF];
      out += '}';
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

// The C locale, so reading a float does not depend on the process locale (GTK sets it from the
// environment).
locale_t c_locale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

std::string json_unexpected(const JsonValue& v) {
  switch (v.kind()) {
    case JsonKind::null:
      return "null";
    case JsonKind::boolean:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case JsonKind::integer:
      return "integer `" +
             (v.is_negative_integer() ? std::to_string(v.as_negative_integer())
                                      : std::to_string(v.as_unsigned_integer())) +
             "`";
    case JsonKind::floating:
      return "floating point `" + format_f64(v.as_float().value) + "`";
    case JsonKind::string:
      return "string " + json_quoted(v.as_string());
    case JsonKind::array:
      return "sequence";
    case JsonKind::object:
      return "map";
  }
  return "value";
}

JsonError json_invalid_type(const JsonValue& found, std::string_view expected) {
  return {"invalid type: " + json_unexpected(found) + ", expected " + std::string(expected)};
}

JsonError json_invalid_value(const JsonValue& found, std::string_view expected) {
  return {"invalid value: " + json_unexpected(found) + ", expected " + std::string(expected)};
}

JsonError json_invalid_length(std::size_t n, std::string_view expected) {
  return {"invalid length " + std::to_string(n) + ", expected " + std::string(expected)};
}

JsonError json_missing_field(std::string_view key) {
  return {"missing field `" + std::string(key) + "`"};
}

JsonError json_duplicate_field(std::string_view key) {
  return {"duplicate field `" + std::string(key) + "`"};
}

JsonError json_unknown_variant(std::string_view word, std::span<const std::string_view> words) {
  std::string msg = "unknown variant `" + std::string(word) + "`, ";
  if (words.empty()) {
    msg += "there are no variants";
  } else if (words.size() == 1) {
    msg += "expected `" + std::string(words[0]) + "`";
  } else if (words.size() == 2) {
    msg += "expected `" + std::string(words[0]) + "` or `" + std::string(words[1]) + "`";
  } else {
    msg += "expected one of ";
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i > 0) msg += ", ";
      msg += "`" + std::string(words[i]) + "`";
    }
  }
  return {std::move(msg)};
}

std::expected<std::string, JsonError> JsonCodec<std::string>::read(const JsonValue& v) {
  if (!v.is_string()) return std::unexpected(json_invalid_type(v, "a string"));
  return v.as_string();
}

std::expected<bool, JsonError> JsonCodec<bool>::read(const JsonValue& v) {
  if (!v.is_bool()) return std::unexpected(json_invalid_type(v, "a boolean"));
  return v.as_bool();
}

std::expected<double, JsonError> JsonCodec<double>::read(const JsonValue& v) {
  if (!v.is_number()) return std::unexpected(json_invalid_type(v, "f64"));
  return v.as_double();
}

std::expected<float, JsonError> JsonCodec<float>::read(const JsonValue& v) {
  if (v.is_integer()) {
    return v.is_negative_integer() ? static_cast<float>(v.as_negative_integer())
                                   : static_cast<float>(v.as_unsigned_integer());
  }
  if (!v.is_float()) return std::unexpected(json_invalid_type(v, "f32"));
  // The nearest float of the text itself: rounding through the double could land one step off, and
  // casting a double beyond the float range is undefined. Beyond that range the nearest float is an
  // infinity, which is written as null and could never be read back: refused.
  const auto& f = v.as_float();
  if (!std::isfinite(f.value)) return std::unexpected(json_invalid_value(v, "f32"));
  const float out = strtof_l(f.text.c_str(), nullptr, c_locale());
  if (!std::isfinite(out)) return std::unexpected(json_invalid_value(v, "f32"));
  return out;
}

namespace detail {

std::expected<std::uint64_t, JsonError> read_unsigned(const JsonValue& v, std::uint64_t hi,
                                                      std::string_view what) {
  if (!v.is_integer()) return std::unexpected(json_invalid_type(v, what));
  if (v.is_negative_integer() || v.as_unsigned_integer() > hi) {
    return std::unexpected(json_invalid_value(v, what));
  }
  return v.as_unsigned_integer();
}

std::expected<std::int64_t, JsonError> read_signed(const JsonValue& v, std::int64_t lo, std::int64_t hi,
                                                   std::string_view what) {
  if (!v.is_integer()) return std::unexpected(json_invalid_type(v, what));
  if (v.is_negative_integer()) {
    if (v.as_negative_integer() < lo) return std::unexpected(json_invalid_value(v, what));
    return v.as_negative_integer();
  }
  if (v.as_unsigned_integer() > static_cast<std::uint64_t>(hi)) {
    return std::unexpected(json_invalid_value(v, what));
  }
  return static_cast<std::int64_t>(v.as_unsigned_integer());
}

}  // namespace detail

}  // namespace quorval::core
