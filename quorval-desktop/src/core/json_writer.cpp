#include "core/json_writer.h"

#include <charconv>
#include <cmath>

#include "core/json_reader.h"
#include "core/unicode.h"

namespace quorval::core {
namespace {

// Lays out the shortest round-trip digits of a float the way common JSON writers do: plain notation
// for moderate magnitudes, a whole value keeping ".0" (10.0), exponents without '+' or leading zeros
// (1e16, 1e-7). `plain_digits` is the widest decimal exponent still written in plain notation (16 for
// doubles, 13 for floats), `small` the lowest.
template <class F>
std::string format_float(F f, int plain_digits, int small) {
  if (!std::isfinite(f)) return "null";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // 10^(kk-1) <= |f| < 10^kk
  const int k = kk - length;    // |f| = digits * 10^k
  if (k >= 0 && kk <= plain_digits) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= plain_digits) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > small && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits.front();
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

std::string format_f64(double d) {
  return format_float(d, 16, -5);
}
std::string format_f32(float f) {
  return format_float(f, 13, -6);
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
