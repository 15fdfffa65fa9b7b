#include "core/json_writer.h"

#include <charconv>
#include <cmath>

#include "core/json_reader.h"

namespace quorval::core {
namespace {

// to_chars gives "1e+21" and "1e-07"; the shortest text is "1e21" and "1e-7". A whole value in
// plain notation keeps ".0" so it reads back as a float.
std::string tidy_number(const char* begin, const char* end) {
  std::string s(begin, end);
  auto e = s.find('e');
  if (e == std::string::npos) {
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  std::string mantissa = s.substr(0, e);
  std::string exponent = s.substr(e + 1);
  bool negative = !exponent.empty() && exponent[0] == '-';
  if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) exponent.erase(0, 1);
  auto nz = exponent.find_first_not_of('0');
  exponent = nz == std::string::npos ? "0" : exponent.substr(nz);
  return mantissa + "e" + (negative ? "-" : "") + exponent;
}

template <class F>
std::string format_float(F f) {
  if (!std::isfinite(f)) return "null";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  return tidy_number(buf, r.ptr);
}

}  // namespace

std::string format_f64(double d) {
  return format_float(d);
}
std::string format_f32(float f) {
  return format_float(f);
}

void JsonWriter::separate() {
  if (need_comma_) out_ += ',';
  need_comma_ = true;
}

void JsonWriter::null() {
  separate();
  out_ += "null";
}

void JsonWriter::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
}

void JsonWriter::integer(std::int64_t i) {
  separate();
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
}

void JsonWriter::unsigned_integer(std::uint64_t u) {
  separate();
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
}

void JsonWriter::f64(double d) {
  separate();
  out_ += format_f64(d);
}

void JsonWriter::f32(float f) {
  separate();
  out_ += format_f32(f);
}

void JsonWriter::string(std::string_view s) {
  separate();
  if (!is_valid_utf8(s)) {
    fail("a string to be written is not valid UTF-8");
    return;
  }
  static constexpr char hex[] = "0123456789abcdef";
  out_ += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\b':
        out_ += "\\b";
        break;
      case '\f':
        out_ += "\\f";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '\t':
        out_ += "\\t";
        break;
      default:
        if (c < 0x20) {
          out_ += "\\u00";
          out_ += hex[c >> 4];
          out_ += hex[c & 0xF];
        } else {
          out_ += ch;
        }
    }
  }
  out_ += '"';
}

void JsonWriter::value(const JsonValue& v) {
  switch (v.kind()) {
    case JsonKind::null:
      null();
      break;
    case JsonKind::boolean:
      boolean(v.as_bool());
      break;
    case JsonKind::integer:
      if (v.is_negative_integer()) {
        integer(v.as_negative_integer());
      } else {
        unsigned_integer(v.as_unsigned_integer());
      }
      break;
    case JsonKind::floating:
      f64(v.as_float().value);
      break;
    case JsonKind::string:
      string(v.as_string());
      break;
    case JsonKind::array:
      begin_array();
      for (const auto& e : v.as_array()) value(e);
      end_array();
      break;
    case JsonKind::object:
      begin_object();
      for (const auto& m : v.members()) {
        key(m.key);
        value(m.value);
      }
      end_object();
      break;
  }
}

void JsonWriter::begin_object() {
  separate();
  out_ += '{';
  need_comma_ = false;
}

void JsonWriter::key(std::string_view k) {
  string(k);
  out_ += ':';
  need_comma_ = false;
}

void JsonWriter::end_object() {
  out_ += '}';
  need_comma_ = true;
}

void JsonWriter::begin_array() {
  separate();
  out_ += '[';
  need_comma_ = false;
}

void JsonWriter::end_array() {
  out_ += ']';
  need_comma_ = true;
}

void JsonWriter::fail(std::string reason) {
  if (!failed_) {
    failed_ = true;
    failure_ = std::move(reason);
  }
}

std::expected<std::string, JsonError> JsonWriter::finish() && {
  if (failed_) return std::unexpected(JsonError{std::move(failure_)});
  return std::move(out_);
}

std::expected<std::string, JsonError> write_json(const JsonValue& value) {
  JsonWriter w;
  w.value(value);
  return std::move(w).finish();
}

}  // namespace quorval::core
