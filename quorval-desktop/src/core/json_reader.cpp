#include "core/json_reader.h"

#include <locale.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorval::core {
namespace {

// Builds a JsonValue from nlohmann's SAX events. Returning false from an event stops the parse.
class ValueBuilder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  explicit ValueBuilder(const JsonReadOptions& options) : options_(options) {}

  bool null() { return add(JsonValue()); }
  bool boolean(bool b) { return add(JsonValue(b)); }
  bool number_integer(number_integer_t i) { return add(JsonValue(i)); }
  bool number_unsigned(number_unsigned_t u) { return add(JsonValue(u)); }
  // The parse runs in the C locale (CLocaleScope), so the lexer's text and value are the number's own.
  bool number_float(number_float_t d, const string_t& text) {
    return add(JsonValue::from_float_text(d, text));
  }
  bool string(string_t& s) { return add(JsonValue(std::move(s))); }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) {
    if (!enter()) return false;
    stack_.push_back(Open{true, JsonObject{}, {}, {}});
    return true;
  }
  bool key(string_t& k) {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    if (!enter()) return false;
    stack_.push_back(Open{false, {}, JsonArray{}, {}});
    return true;
  }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
    // "[json.exception.parse_error.101] parse error at line 1, column 4: ..." without the tag.
    std::string what = e.what();
    if (e.id == 406) number_out_of_range_ = true;  // nlohmann's "number overflow"
    auto pos = what.find("] ");
    return fail(pos == std::string::npos ? what : what.substr(pos + 2));
  }

  const std::string& error() const { return error_; }
  bool failed() const { return !error_.empty(); }
  bool number_out_of_range() const { return number_out_of_range_; }
  JsonValue take() { return std::move(root_); }

 private:
  struct Open {
    bool is_object;
    JsonObject members;
    JsonArray items;
    std::string key;
  };

  bool enter() {
    if (stack_.size() >= options_.max_depth) {
      return fail("nesting deeper than " + std::to_string(options_.max_depth) + " levels");
    }
    return true;
  }

  bool close() {
    Open open = std::move(stack_.back());
    stack_.pop_back();
    if (!open.is_object) return add(JsonValue(std::move(open.items)));
    if (options_.keys == JsonKeys::sorted_last_wins) sort_last_wins(open.members);
    return add(JsonValue::object_from_members(std::move(open.members)));
  }

  // Sorting once at the end keeps a large object with keys in falling order from costing quadratic
  // time, as inserting each member in place would.
  static void sort_last_wins(JsonObject& members) {
    auto by_key = [](const JsonMember& x, const JsonMember& y) { return x.key < y.key; };
    bool strictly_sorted = true;
    for (std::size_t i = 1; i < members.size() && strictly_sorted; ++i) {
      strictly_sorted = members[i - 1].key < members[i].key;
    }
    if (strictly_sorted) return;
    // Stable, so among repeats of a key the last one met stays last and wins.
    std::stable_sort(members.begin(), members.end(), by_key);
    std::size_t out = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (out > 0 && members[out - 1].key == members[i].key) {
        members[out - 1].value = std::move(members[i].value);
      } else {
        if (out != i) members[out] = std::move(members[i]);
        ++out;
      }
    }
    members.erase(members.begin() + static_cast<std::ptrdiff_t>(out), members.end());
  }

  bool add(JsonValue v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Open& top = stack_.back();
    if (top.is_object) {
      top.members.push_back(JsonMember{std::move(top.key), std::move(v)});
    } else {
      top.items.push_back(std::move(v));
    }
    return true;
  }

  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  const JsonReadOptions& options_;
  std::vector<Open> stack_;
  JsonValue root_;
  std::string error_;
  bool number_out_of_range_ = false;
};

// The lexer reads numbers through the thread's locale: its decimal point goes into the number's text
// and strtod reads that text. Once GTK has set the locale from the environment, a decimal point of two
// bytes (ps_AF) cuts every fraction off, or trips the lexer's assertion. The thread parses in the C
// locale and gets its own back afterwards.
class CLocaleScope {
 public:
  CLocaleScope() {
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (c_locale) previous_ = uselocale(c_locale);
  }
  ~CLocaleScope() {
    if (previous_) uselocale(previous_);
  }
  CLocaleScope(const CLocaleScope&) = delete;
  CLocaleScope& operator=(const CLocaleScope&) = delete;

  bool active() const noexcept { return previous_ != static_cast<locale_t>(nullptr); }

 private:
  locale_t previous_ = static_cast<locale_t>(nullptr);
};

// The lexer takes a NUL for the end of the text and would let anything after it pass. Valid JSON
// text never holds one (inside a string it is escaped), so it is refused before the parse.
std::optional<JsonError> nul_byte_error(std::string_view text) {
  auto at = text.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  const auto before = text.substr(0, at);
  const auto line = std::count(before.begin(), before.end(), '\n') + 1;
  const auto last_newline = before.rfind('\n');
  const auto column = last_newline == std::string_view::npos ? at + 1 : at - last_newline;
  return JsonError{"parse error at line " + std::to_string(line) + ", column " + std::to_string(column) +
                   ": invalid JSON text (a NUL byte)"};
}

}  // namespace

std::expected<JsonValue, JsonError> parse_json(std::string_view text, JsonReadOptions options) {
  // nlohmann skips a leading byte-order mark; JSON text has none.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(JsonError{"byte-order mark before the JSON value"});
  }
  if (auto nul = nul_byte_error(text)) return std::unexpected(std::move(*nul));
  if (options.max_depth == 0) options.max_depth = 1;
  ValueBuilder builder(options);
  bool ok = false;
  CLocaleScope c_locale;
  if (!c_locale.active()) return std::unexpected(JsonError{"JSON text could not be read: no C locale"});
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    // Only an allocation failure gets here; keep it a value like every other failure.
    return std::unexpected(JsonError{std::string("JSON text could not be read: ") + e.what()});
  }
  if (!ok || builder.failed()) {
    return std::unexpected(JsonError{builder.failed() ? builder.error() : std::string("invalid JSON text"),
                                     builder.number_out_of_range()});
  }
  return builder.take();
}

}  // namespace quorval::core
