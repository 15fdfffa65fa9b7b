#include "hello.hpp"

namespace quorval::chrome_host {
namespace {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::string build_hello(std::string_view extension_id, std::string_view token) {
  std::string out;
  out.reserve(48 + extension_id.size() + token.size());
  out += "{\"extension_id\":";
  append_json_string(out, extension_id);
  out += ",\"protocol\":1,\"token\":";
  append_json_string(out, token);
  out += '}';
  return out;
}

}  // namespace quorval::chrome_host
