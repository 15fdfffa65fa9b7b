#include "core/json_value.h"

#include <algorithm>
#include <cassert>
#include <ostream>

#include "core/json_writer.h"

namespace quorval::core {

JsonValue::JsonValue(double d) : v_(Float{d, format_f64(d)}) {}

JsonValue::JsonValue(ObjectTag) : v_(JsonObject{}) {}

JsonValue JsonValue::array(std::initializer_list<JsonValue> items) {
  return JsonValue(JsonArray(items));
}

JsonValue JsonValue::from_float_text(double value, std::string text) {
  JsonValue v;
  v.v_ = Float{value, std::move(text)};
  return v;
}

JsonValue JsonValue::object_from_members(JsonObject members) {
  JsonValue v;
  v.v_ = std::move(members);
  return v;
}

JsonKind JsonValue::kind() const noexcept {
  switch (v_.index()) {
    case 0:
      return JsonKind::null;
    case 1:
      return JsonKind::boolean;
    case 2:
    case 3:
      return JsonKind::integer;
    case 4:
      return JsonKind::floating;
    case 5:
      return JsonKind::string;
    case 6:
      return JsonKind::array;
    default:
      return JsonKind::object;
  }
}

// A wrong kind is a programming error: assert in debug builds, and give an empty value (or, for the
// mutable accessors, turn this value into an empty one of the asked kind) rather than crash.
namespace {
const std::string kNoString;
const JsonArray kNoArray;
const JsonObject kNoObject;
const JsonValue::Float kNoFloat{0.0, "0.0"};
}  // namespace

bool JsonValue::as_bool() const {
  assert(is_bool());
  const auto* b = std::get_if<bool>(&v_);
  return b ? *b : false;
}

std::int64_t JsonValue::as_negative_integer() const {
  assert(is_negative_integer());
  const auto* n = std::get_if<std::int64_t>(&v_);
  return n ? *n : 0;
}

std::uint64_t JsonValue::as_unsigned_integer() const {
  assert(std::holds_alternative<std::uint64_t>(v_));
  const auto* u = std::get_if<std::uint64_t>(&v_);
  return u ? *u : 0;
}

const JsonValue::Float& JsonValue::as_float() const {
  assert(is_float());
  const auto* f = std::get_if<Float>(&v_);
  return f ? *f : kNoFloat;
}

double JsonValue::as_double() const {
  if (const auto* f = std::get_if<Float>(&v_)) return f->value;
  if (const auto* n = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*n);
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return static_cast<double>(*u);
  assert(false && "not a number");
  return 0.0;
}

const std::string& JsonValue::as_string() const {
  assert(is_string());
  const auto* s = std::get_if<std::string>(&v_);
  return s ? *s : kNoString;
}

std::string& JsonValue::as_string() {
  assert(is_string());
  if (!is_string()) v_ = std::string();
  return *std::get_if<std::string>(&v_);
}

const JsonArray& JsonValue::as_array() const {
  assert(is_array());
  const auto* a = std::get_if<JsonArray>(&v_);
  return a ? *a : kNoArray;
}

JsonArray& JsonValue::as_array() {
  assert(is_array());
  if (!is_array()) v_ = JsonArray();
  return *std::get_if<JsonArray>(&v_);
}

const JsonObject& JsonValue::members() const {
  assert(is_object());
  const auto* o = std::get_if<JsonObject>(&v_);
  return o ? *o : kNoObject;
}

JsonObject& JsonValue::members() {
  assert(is_object());
  if (!is_object()) v_ = JsonObject();
  return *std::get_if<JsonObject>(&v_);
}

const JsonValue* JsonValue::find(std::string_view key) const noexcept {
  const auto* obj = std::get_if<JsonObject>(&v_);
  if (!obj) return nullptr;
  for (const auto& m : *obj) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

JsonValue* JsonValue::find(std::string_view key) noexcept {
  return const_cast<JsonValue*>(std::as_const(*this).find(key));
}

JsonValue& JsonValue::set(std::string key, JsonValue value) {
  if (is_null()) v_ = JsonObject{};
  auto& obj = members();
  auto it = std::lower_bound(obj.begin(), obj.end(), key,
                             [](const JsonMember& m, const std::string& k) { return m.key < k; });
  if (it != obj.end() && it->key == key) {
    it->value = std::move(value);
    return it->value;
  }
  return obj.insert(it, JsonMember{std::move(key), std::move(value)})->value;
}

void JsonValue::push_back(JsonValue value) {
  if (is_null()) v_ = JsonArray{};
  as_array().push_back(std::move(value));
}

std::size_t JsonValue::size() const noexcept {
  if (const auto* a = std::get_if<JsonArray>(&v_)) return a->size();
  if (const auto* o = std::get_if<JsonObject>(&v_)) return o->size();
  return 0;
}

bool JsonValue::is_canonical() const noexcept {
  if (const auto* a = std::get_if<JsonArray>(&v_)) {
    return std::all_of(a->begin(), a->end(), [](const JsonValue& e) { return e.is_canonical(); });
  }
  if (const auto* o = std::get_if<JsonObject>(&v_)) {
    for (std::size_t i = 0; i < o->size(); ++i) {
      if (i > 0 && !((*o)[i - 1].key < (*o)[i].key)) return false;
      if (!(*o)[i].value.is_canonical()) return false;
    }
  }
  return true;
}

JsonValue JsonValue::canonical() const& {
  if (is_canonical()) return *this;
  return JsonValue(*this).canonical();
}

JsonValue JsonValue::canonical() && {
  if (auto* a = std::get_if<JsonArray>(&v_)) {
    for (auto& e : *a) e = std::move(e).canonical();
  } else if (auto* o = std::get_if<JsonObject>(&v_)) {
    for (auto& m : *o) m.value = std::move(m.value).canonical();
    // Stable, so among repeats the last one met stays last and wins.
    std::stable_sort(o->begin(), o->end(),
                     [](const JsonMember& x, const JsonMember& y) { return x.key < y.key; });
    JsonObject unique;
    unique.reserve(o->size());
    for (auto& m : *o) {
      if (!unique.empty() && unique.back().key == m.key) {
        unique.back().value = std::move(m.value);
      } else {
        unique.push_back(std::move(m));
      }
    }
    *o = std::move(unique);
  }
  return std::move(*this);
}

namespace {

bool members_less(const JsonMember* x, const JsonMember* y) {
  return x->key < y->key;
}

}  // namespace

bool json_equal(const JsonValue& a, const JsonValue& b) noexcept {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JsonKind::null:
      return true;
    case JsonKind::boolean:
      return a.as_bool() == b.as_bool();
    case JsonKind::integer:
      if (a.is_negative_integer() != b.is_negative_integer()) return false;
      return a.is_negative_integer() ? a.as_negative_integer() == b.as_negative_integer()
                                     : a.as_unsigned_integer() == b.as_unsigned_integer();
    case JsonKind::floating:
      return a.as_float().value == b.as_float().value;
    case JsonKind::string:
      return a.as_string() == b.as_string();
    case JsonKind::array: {
      const auto& x = a.as_array();
      const auto& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!json_equal(x[i], y[i])) return false;
      }
      return true;
    }
    case JsonKind::object: {
      const auto& x = a.members();
      const auto& y = b.members();
      if (x.size() != y.size()) return false;
      // Compare as multisets: sort pointers by key (stably) and compare pairwise; with unique keys
      // this is plain map equality.
      std::vector<const JsonMember*> px, py;
      px.reserve(x.size());
      py.reserve(y.size());
      for (const auto& m : x) px.push_back(&m);
      for (const auto& m : y) py.push_back(&m);
      std::stable_sort(px.begin(), px.end(), members_less);
      std::stable_sort(py.begin(), py.end(), members_less);
      for (std::size_t i = 0; i < px.size(); ++i) {
        if (px[i]->key != py[i]->key || !json_equal(px[i]->value, py[i]->value)) return false;
      }
      return true;
    }
  }
  return false;
}

bool operator==(const JsonValue& a, const JsonValue& b) noexcept {
  return json_equal(a, b);
}

void PrintTo(const JsonValue& v, std::ostream* os) {
  auto text = write_json(v);
  *os << (text ? *text : "<" + text.error().message + ">");
}

void PrintTo(const JsonError& e, std::ostream* os) {
  *os << "JsonError{" << e.message << "}";
}

std::string_view json_kind_word(JsonKind kind) noexcept {
  switch (kind) {
    case JsonKind::null:
      return "null";
    case JsonKind::boolean:
      return "boolean";
    case JsonKind::integer:
      return "integer";
    case JsonKind::floating:
      return "floating point";
    case JsonKind::string:
      return "string";
    case JsonKind::array:
      return "sequence";
    case JsonKind::object:
      return "map";
  }
  return "value";
}

}  // namespace quorval::core
