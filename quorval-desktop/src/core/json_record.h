#pragma once

// Records: how every typed JSON record of the program is read and written.
//
// A record is a plain struct plus one descriptor, `describe_json`, found by argument-dependent lookup
// in the record's own namespace. The descriptor lists the fields in declared order; from it the
// engine reads the record from an object or from the positional (array) form, and writes it.
//
//   struct Rect {
//     double x = 0, y = 0, width = 0, height = 0;
//   };
//   inline auto describe_json(std::type_identity<Rect>) {
//     using core::required_field;
//     return core::json_record<Rect>("Rect", required_field("x", &Rect::x), required_field("y", &Rect::y),
//                                    required_field("width", &Rect::width),
//                                    required_field("height", &Rect::height));
//   }
//
//   struct UiNode {
//     std::string id;
//     std::optional<Rect> bounds;
//     bool enabled = true;
//     std::vector<std::string> actions;
//     std::optional<std::string> parent_id;
//   };
//   inline auto describe_json(std::type_identity<UiNode>) {
//     return core::json_record<UiNode>(
//         "UiNode", core::required_field("id", &UiNode::id),
//         core::optional_field("bounds", &UiNode::bounds),        // null or left out: absent
//         core::defaulted_field("enabled", &UiNode::enabled, true),
//         core::defaulted_field("actions", &UiNode::actions),     // default: empty list
//         core::defaulted_field("parent_id", &UiNode::parent_id)); // default: absent
//   }
//
//   enum class TaskPhase : std::uint8_t { claimed, dispatched, writing };  // values 0, 1, 2 ...
//   inline auto describe_json(std::type_identity<TaskPhase>) {
//     return core::json_enum<TaskPhase>("TaskPhase", "claimed", "dispatched", "writing");  // ... words
//   }
//
//   struct NodeTarget { std::string node_id; };   // each variant is a record (maybe without fields)
//   struct FocusedTarget {};
//   struct ActionTarget : std::variant<NodeTarget, FocusedTarget> { using variant::variant; };
//   inline auto describe_json(std::type_identity<NodeTarget>) {
//     return core::json_record<NodeTarget>("ActionTarget::Node",
//                                          core::required_field("node_id", &NodeTarget::node_id));
//   }
//   inline auto describe_json(std::type_identity<FocusedTarget>) {
//     return core::json_record<FocusedTarget>("ActionTarget::Focused");
//   }
//   inline auto describe_json(std::type_identity<ActionTarget>) {
//     return core::json_union<ActionTarget>("ActionTarget", "type", core::json_tag<NodeTarget>("node"),
//                                           core::json_tag<FocusedTarget>("focused"));
//   }
//
//   auto value = core::parse_json(text);                       // JsonValue or JsonError
//   auto node = core::read_json<UiNode>(*value);               // UiNode or JsonError
//   auto node2 = core::read_json_text<UiNode>(text);           // both steps
//   std::expected<std::string, core::JsonError> out = core::write_json(*node);  // declared order
//   auto sorted = core::to_json_value(*node);                  // JsonValue, keys in byte order
//
//   // A frame, where a field given twice must refuse it: keep the keys as met.
//   auto frame = core::read_json_text<ActionTarget>(text, {.keys = core::JsonKeys::ordered_with_repeats});
//
//   // A hand-made shape around a record's fields: {"type":"hello","token":...,<fields of hello>}.
//   core::JsonWriter w;
//   w.begin_object();
//   w.key("type");
//   w.string("hello");
//   core::write_json_fields(w, hello);
//   w.end_object();
//   auto text = std::move(w).finish();
//
// Declare each describe_json right after its type, in the type's namespace, before anything reads or
// writes the type (the engine decides once per type whether it is described).
//
// Field types and what they accept: std::string (a string), bool, the integer types (an integer
// written without fraction or exponent, inside the type's range; core::JsonIntRange narrows it),
// double (any number), float (any number, nearest float of its text, beyond the float range refused),
// JsonValue (anything, null included), std::vector<T> (an array), std::map<std::string, T> (an
// object), std::optional<T> (null is absent), and described records, enums and unions. A custom
// reader for one field: a codec type with the static members of JsonCodec, given as
// required_field<MyCodec>(...).
//
// Presence: required (missing key: "missing field `k`"; must be given in the positional form),
// optional (only std::optional members: missing key is absent, but the positional form must give the
// element, null for absent), defaulted (missing key or element past the array's end takes the
// default). Null takes no default: it is read by the field's type (absent for std::optional, null for
// JsonValue, refused for everything else).
//
// Reading an object: members are visited in the order the value holds them (byte order for a sorted
// value); unknown keys are skipped with their values; the first value that fails refuses the record
// with its message; a field met twice refuses it ("duplicate field `k`", only possible with an
// ordered value); then the first missing required field in declared order refuses it.
//
// Positional form: an array of the fields in declared order. Too short: "invalid length n, expected
// struct X with N elements", n being the index of the first field without default past the end. Too
// long: "invalid length n, expected fewer elements in array", n the array's length.
//
// Enumerations: a string naming a word, or an object with that word as its only key and null as its
// value; anything else is refused ("unknown variant `w`, expected one of `a`, `b`", "invalid type:
// ..., expected string or map").
//
// Unions, tagged internally: an object whose tag key holds the variant's word, the variant's fields
// beside it; or an array `[word, fields...]` (the fields in positional form). json_other_tag<Alt>()
// takes every word not listed (its fields are not read). Written with the tag first.
//
// Writing: an object with every field in declared order (an absent optional as null, unless the
// field is marked omitted_when_absent()), maps with keys in byte order. Writing fails only where a
// string is not valid UTF-8 (or a union holds its catch-all variant, which has no word).

#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/json_reader.h"
#include "core/json_value.h"
#include "core/json_writer.h"

namespace quorval::core {

// ---------------------------------------------------------------------------------------------------
// Error texts. Custom codecs use these so every message has the same form.

// How a value is named in a message: "null", "boolean `true`", "integer `5`", "floating point `30.0`",
// "string \"abc\"", "sequence", "map".
std::string json_unexpected(const JsonValue& found);
JsonError json_invalid_type(const JsonValue& found, std::string_view expected);
JsonError json_invalid_value(const JsonValue& found, std::string_view expected);
JsonError json_invalid_length(std::size_t n, std::string_view expected);
JsonError json_missing_field(std::string_view key);
JsonError json_duplicate_field(std::string_view key);
JsonError json_unknown_variant(std::string_view word, std::span<const std::string_view> words);

// ---------------------------------------------------------------------------------------------------
// Codecs: JsonCodec<T> has `static std::expected<T, JsonError> read(const JsonValue&)` and
// `static void write(JsonWriter&, const T&)`.

template <class T>
struct JsonCodec;

template <class T>
concept JsonDescribed = requires {
  describe_json(std::type_identity<T>{});
};

// The descriptor of a described type, built once.
template <JsonDescribed T>
const auto& json_description() {
  static const auto description = describe_json(std::type_identity<T>{});
  return description;
}

template <>
struct JsonCodec<std::string> {
  static std::expected<std::string, JsonError> read(const JsonValue& v);
  static void write(JsonWriter& w, const std::string& s) { w.string(s); }
};

template <>
struct JsonCodec<bool> {
  static std::expected<bool, JsonError> read(const JsonValue& v);
  static void write(JsonWriter& w, bool b) { w.boolean(b); }
};

template <>
struct JsonCodec<double> {
  static std::expected<double, JsonError> read(const JsonValue& v);
  static void write(JsonWriter& w, double d) { w.f64(d); }
};

template <>
struct JsonCodec<float> {
  static std::expected<float, JsonError> read(const JsonValue& v);
  static void write(JsonWriter& w, float f) { w.f32(f); }
};

template <>
struct JsonCodec<JsonValue> {
  // Held as parsed, but with objects made canonical (each key once, sorted), as a value read from a
  // reply is.
  static std::expected<JsonValue, JsonError> read(const JsonValue& v) { return v.canonical(); }
  static void write(JsonWriter& w, const JsonValue& v) { w.value(v); }
};

namespace detail {

// Reads an integer written without fraction or exponent inside [lo, hi]; `what` names the type.
std::expected<std::uint64_t, JsonError> read_unsigned(const JsonValue& v, std::uint64_t hi,
                                                      std::string_view what);
std::expected<std::int64_t, JsonError> read_signed(const JsonValue& v, std::int64_t lo, std::int64_t hi,
                                                   std::string_view what);

template <class I>
constexpr std::string_view integer_word() {
  if constexpr (std::is_signed_v<I>) {
    switch (sizeof(I)) {
      case 1:
        return "i8";
      case 2:
        return "i16";
      case 4:
        return "i32";
      default:
        return "i64";
    }
  } else {
    switch (sizeof(I)) {
      case 1:
        return "u8";
      case 2:
        return "u16";
      case 4:
        return "u32";
      default:
        return "u64";
    }
  }
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class... Ts>
std::variant<Ts...> variant_base(const std::variant<Ts...>*);
template <class V>
using variant_base_t = decltype(variant_base(static_cast<const V*>(nullptr)));

}  // namespace detail

template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) struct JsonCodec<I> {
  static std::expected<I, JsonError> read(const JsonValue& v) {
    if constexpr (std::is_signed_v<I>) {
      auto r = detail::read_signed(v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                                   detail::integer_word<I>());
      if (!r) return std::unexpected(std::move(r.error()));
      return static_cast<I>(*r);
    } else {
      auto r = detail::read_unsigned(v, std::numeric_limits<I>::max(), detail::integer_word<I>());
      if (!r) return std::unexpected(std::move(r.error()));
      return static_cast<I>(*r);
    }
  }
  static void write(JsonWriter& w, I i) {
    if constexpr (std::is_signed_v<I>) {
      w.integer(i);
    } else {
      w.unsigned_integer(i);
    }
  }
};

// An integer field narrowed to [Lo, Hi]; outside it: "invalid value: integer `n`, expected u32 from
// Lo to Hi". Use as required_field<JsonIntRange<std::uint32_t, 1, 900000>>("length", &Frame::length).
template <class I, I Lo, I Hi>
struct JsonIntRange {
  static std::expected<I, JsonError> read(const JsonValue& v) {
    auto r = JsonCodec<I>::read(v);
    if (!r) return r;
    if (*r < Lo || *r > Hi) {
      return std::unexpected(json_invalid_value(v, std::string(detail::integer_word<I>()) + " from " +
                                                       std::to_string(Lo) + " to " + std::to_string(Hi)));
    }
    return r;
  }
  static void write(JsonWriter& w, I i) { JsonCodec<I>::write(w, i); }
};

template <class T>
struct JsonCodec<std::optional<T>> {
  static std::expected<std::optional<T>, JsonError> read(const JsonValue& v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = JsonCodec<T>::read(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  }
  static void write(JsonWriter& w, const std::optional<T>& o) {
    if (o) {
      JsonCodec<T>::write(w, *o);
    } else {
      w.null();
    }
  }
};

template <class T>
struct JsonCodec<std::vector<T>> {
  static std::expected<std::vector<T>, JsonError> read(const JsonValue& v) {
    if (!v.is_array()) return std::unexpected(json_invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.as_array().size());
    for (const auto& e : v.as_array()) {
      auto r = JsonCodec<T>::read(e);
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  }
  static void write(JsonWriter& w, const std::vector<T>& xs) {
    w.begin_array();
    for (const auto& x : xs) JsonCodec<T>::write(w, x);
    w.end_array();
  }
};

// A map from text to T: an object (a key given twice: the last one wins), written with its keys in
// ascending byte order.
template <class T>
struct JsonCodec<std::map<std::string, T>> {
  static std::expected<std::map<std::string, T>, JsonError> read(const JsonValue& v) {
    if (!v.is_object()) return std::unexpected(json_invalid_type(v, "a map"));
    std::map<std::string, T> out;
    for (const auto& m : v.members()) {
      auto r = JsonCodec<T>::read(m.value);
      if (!r) return std::unexpected(std::move(r.error()));
      out.insert_or_assign(m.key, std::move(*r));
    }
    return out;
  }
  static void write(JsonWriter& w, const std::map<std::string, T>& xs) {
    w.begin_object();
    for (const auto& [k, x] : xs) {
      w.key(k);
      JsonCodec<T>::write(w, x);
    }
    w.end_object();
  }
};

template <JsonDescribed T>
struct JsonCodec<T> {
  static std::expected<T, JsonError> read(const JsonValue& v) { return json_description<T>().read(v); }
  static void write(JsonWriter& w, const T& x) { json_description<T>().write(w, x); }
};

// ---------------------------------------------------------------------------------------------------
// Records.

enum class JsonPresence : std::uint8_t { required, optional, defaulted };

template <class R, class M, class Codec>
struct JsonField {
  using record_type = R;
  using member_type = M;
  using codec = Codec;

  std::string_view key;
  M R::*member;
  JsonPresence presence;
  M default_value{};
  bool omit_when_absent = false;

  // Written only when present (the key is left out entirely when absent); for std::optional members.
  JsonField omitted_when_absent() const {
    static_assert(detail::is_optional<M>::value, "only an optional field can be left out");
    JsonField f = *this;
    f.omit_when_absent = true;
    return f;
  }
};

namespace detail {
template <class Codec, class M>
using codec_or_default = std::conditional_t<std::is_void_v<Codec>, JsonCodec<M>, Codec>;
}

template <class Codec = void, class R, class M>
JsonField<R, M, detail::codec_or_default<Codec, M>> required_field(std::string_view key, M R::*member) {
  return {key, member, JsonPresence::required, M{}};
}

template <class Codec = void, class R, class M>
JsonField<R, M, detail::codec_or_default<Codec, M>> optional_field(std::string_view key, M R::*member) {
  static_assert(detail::is_optional<M>::value, "an optional field needs a std::optional member");
  return {key, member, JsonPresence::optional, M{}};
}

template <class Codec = void, class R, class M, class D = M>
JsonField<R, M, detail::codec_or_default<Codec, M>> defaulted_field(std::string_view key, M R::*member,
                                                                    D&& default_value = D{}) {
  return {key, member, JsonPresence::defaulted, M(std::forward<D>(default_value))};
}

template <class R, class... F>
class JsonRecord {
 public:
  static constexpr std::size_t field_count = sizeof...(F);

  JsonRecord(std::string_view name, F... fields) : name_(name), fields_(std::move(fields)...) {}

  std::string_view name() const { return name_; }
  // "struct Rect"
  std::string what() const { return "struct " + std::string(name_); }

  std::expected<R, JsonError> read(const JsonValue& v) const { return read_as(v, what()); }

  // Reads with `what` naming the record in messages ("struct variant ActionTarget::Node").
  std::expected<R, JsonError> read_as(const JsonValue& v, std::string_view what) const {
    if (v.is_object()) return read_object(v);
    if (v.is_array()) return read_positional(v.as_array(), what);
    return std::unexpected(json_invalid_type(v, what));
  }

  std::expected<R, JsonError> read_object(const JsonValue& v) const {
    R out{};
    std::array<bool, field_count> seen{};
    for (const auto& m : v.members()) {
      std::optional<JsonError> err;
      bool matched = false;
      for_each_field([&]<std::size_t I>(const auto& f) {
        if (matched || m.key != f.key) return;
        matched = true;
        if (seen[I]) {
          err = json_duplicate_field(f.key);
          return;
        }
        seen[I] = true;
        err = read_into(f, out, m.value);
      });
      if (err) return std::unexpected(std::move(*err));
    }
    std::optional<JsonError> err;
    for_each_field([&]<std::size_t I>(const auto& f) {
      if (err || seen[I]) return;
      if (f.presence == JsonPresence::required) {
        err = json_missing_field(f.key);
      } else {
        out.*(f.member) = f.default_value;
      }
    });
    if (err) return std::unexpected(std::move(*err));
    return out;
  }

  std::expected<R, JsonError> read_positional(std::span<const JsonValue> items, std::string_view what) const {
    R out{};
    std::optional<JsonError> err;
    for_each_field([&]<std::size_t I>(const auto& f) {
      if (err) return;
      if (I < items.size()) {
        err = read_into(f, out, items[I]);
      } else if (f.presence == JsonPresence::defaulted) {
        out.*(f.member) = f.default_value;
      } else {
        err = json_invalid_length(I, std::string(what) + " with " + std::to_string(field_count) +
                                         (field_count == 1 ? " element" : " elements"));
      }
    });
    if (err) return std::unexpected(std::move(*err));
    if (items.size() > field_count) {
      return std::unexpected(json_invalid_length(items.size(), "fewer elements in array"));
    }
    return out;
  }

  void write(JsonWriter& w, const R& r) const {
    w.begin_object();
    write_fields(w, r);
    w.end_object();
  }

  // The fields as members of an object that the caller opened.
  void write_fields(JsonWriter& w, const R& r) const {
    for_each_field([&]<std::size_t I>(const auto& f) {
      using Field = std::remove_cvref_t<decltype(f)>;
      const auto& value = r.*(f.member);
      if constexpr (detail::is_optional<typename Field::member_type>::value) {
        if (f.omit_when_absent && !value.has_value()) return;
      }
      w.key(f.key);
      Field::codec::write(w, value);
    });
  }

 private:
  template <class Fn>
  void for_each_field(Fn&& fn) const {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (fn.template operator()<I>(std::get<I>(fields_)), ...);
    }
    (std::index_sequence_for<F...>{});
  }

  template <class Field>
  static std::optional<JsonError> read_into(const Field& f, R& out, const JsonValue& v) {
    auto r = Field::codec::read(v);
    if (!r) return std::move(r.error());
    out.*(f.member) = std::move(*r);
    return std::nullopt;
  }

  std::string_view name_;
  std::tuple<F...> fields_;
};

// The descriptor of record R: its name (for messages) and its fields in declared order.
template <class R, class... F>
JsonRecord<R, F...> json_record(std::string_view name, F... fields) {
  static_assert((std::is_same_v<typename F::record_type, R> && ...), "every field must belong to the record");
  return JsonRecord<R, F...>(name, std::move(fields)...);
}

// ---------------------------------------------------------------------------------------------------
// Enumerations: the enum's values 0, 1, 2 ... and their words in the same order.

template <class E, std::size_t N>
class JsonEnum {
 public:
  JsonEnum(std::string_view name, std::array<std::string_view, N> words) : name_(name), words_(words) {}

  std::string_view name() const { return name_; }
  std::span<const std::string_view> words() const { return words_; }

  // The word of `e`; empty for a value outside the list.
  std::string_view word(E e) const {
    auto i = static_cast<std::size_t>(e);
    return i < N ? words_[i] : std::string_view{};
  }
  // The value of `word`, compared exactly.
  std::optional<E> from_word(std::string_view word) const {
    for (std::size_t i = 0; i < N; ++i) {
      if (words_[i] == word) return static_cast<E>(i);
    }
    return std::nullopt;
  }

  std::expected<E, JsonError> read(const JsonValue& v) const {
    if (v.is_string()) return word_or_error(v.as_string());
    if (v.is_object()) {
      if (v.size() != 1) return std::unexpected(json_invalid_value(v, "map with a single key"));
      const auto& m = v.members().front();
      auto e = word_or_error(m.key);
      if (!e) return e;
      if (!m.value.is_null()) return std::unexpected(json_invalid_type(m.value, "unit variant"));
      return e;
    }
    return std::unexpected(json_invalid_type(v, "string or map"));
  }

  void write(JsonWriter& w, E e) const {
    auto s = word(e);
    if (s.empty()) {
      w.fail("value " + std::to_string(static_cast<std::size_t>(e)) + " of enum " + std::string(name_) +
             " has no word");
      return;
    }
    w.string(s);
  }

 private:
  std::expected<E, JsonError> word_or_error(std::string_view s) const {
    if (auto e = from_word(s)) return *e;
    return std::unexpected(json_unknown_variant(s, words_));
  }

  std::string_view name_;
  std::array<std::string_view, N> words_;
};

template <class E, class... W>
JsonEnum<E, sizeof...(W)> json_enum(std::string_view name, W... words) {
  static_assert(std::is_enum_v<E>);
  return JsonEnum<E, sizeof...(W)>(name, {std::string_view(words)...});
}

// ---------------------------------------------------------------------------------------------------
// Unions tagged internally. V is a std::variant (or a struct deriving from one) whose alternatives are
// described records.

template <class Alt>
struct JsonTag {
  using alternative = Alt;
  std::string_view word;  // empty: every word not listed
  bool other = false;
};

template <class Alt>
JsonTag<Alt> json_tag(std::string_view word) {
  return {word, false};
}

// The catch-all variant: any word that no json_tag names; its fields are not read.
template <class Alt>
JsonTag<Alt> json_other_tag() {
  return {{}, true};
}

template <class V, class... T>
class JsonUnion {
 public:
  JsonUnion(std::string_view name, std::string_view tag_key, T... tags)
      : name_(name), tag_key_(tag_key), tags_(std::move(tags)...) {
    std::size_t n = 0;
    for_each_tag([&]<std::size_t I>(const auto& t) {
      if (!t.other) words_[n++] = t.word;
    });
    word_count_ = n;
  }

  std::string_view name() const { return name_; }
  std::string_view tag_key() const { return tag_key_; }
  // "internally tagged enum ActionTarget"
  std::string what() const { return "internally tagged enum " + std::string(name_); }

  std::expected<V, JsonError> read(const JsonValue& v) const {
    if (v.is_object()) {
      const JsonValue* tag = nullptr;
      for (const auto& m : v.members()) {
        if (m.key != tag_key_) continue;
        if (tag) return std::unexpected(json_duplicate_field(tag_key_));
        tag = &m.value;
      }
      if (!tag) return std::unexpected(json_missing_field(tag_key_));
      if (!tag->is_string()) return std::unexpected(json_invalid_type(*tag, "variant identifier"));
      return read_variant(tag->as_string(), &v, {});
    }
    if (v.is_array()) {
      const auto& items = v.as_array();
      if (items.empty()) return std::unexpected(json_missing_field(tag_key_));
      if (!items[0].is_string()) return std::unexpected(json_invalid_type(items[0], "variant identifier"));
      return read_variant(items[0].as_string(), nullptr, std::span<const JsonValue>(items).subspan(1));
    }
    return std::unexpected(json_invalid_type(v, what()));
  }

  void write(JsonWriter& w, const V& v) const {
    const auto& base = static_cast<const detail::variant_base_t<V>&>(v);
    bool written = false;
    for_each_tag([&]<std::size_t I>(const auto& t) {
      using Alt = typename std::remove_cvref_t<decltype(t)>::alternative;
      const Alt* alt = std::get_if<Alt>(&base);
      if (written || !alt) return;
      written = true;
      if (t.other) {
        w.fail("the catch-all variant of " + std::string(name_) + " has no word");
        return;
      }
      w.begin_object();
      w.key(tag_key_);
      w.string(t.word);
      json_description<Alt>().write_fields(w, *alt);
      w.end_object();
    });
    if (!written) w.fail("a variant of " + std::string(name_) + " has no tag");
  }

 private:
  // Exactly one of `object` (object form) and `rest` (positional form, the elements after the word).
  std::expected<V, JsonError> read_variant(const std::string& word, const JsonValue* object,
                                           std::span<const JsonValue> rest) const {
    std::optional<std::expected<V, JsonError>> result;
    for_each_tag([&]<std::size_t I>(const auto& t) {
      if (result || t.other || t.word != word) return;
      result = read_alternative(t, object, rest);
    });
    if (!result) {
      for_each_tag([&]<std::size_t I>(const auto& t) {
        if (result || !t.other) return;
        using Alt = typename std::remove_cvref_t<decltype(t)>::alternative;
        if (!object && !rest.empty()) {
          result = std::unexpected(json_invalid_length(rest.size(), "fewer elements in array"));
        } else {
          result = V(std::in_place_type<Alt>, Alt{});
        }
      });
    }
    if (!result) {
      return std::unexpected(
          json_unknown_variant(word, std::span<const std::string_view>(words_.data(), word_count_)));
    }
    return std::move(*result);
  }

  template <class Tag>
  std::expected<V, JsonError> read_alternative(const Tag&, const JsonValue* object,
                                               std::span<const JsonValue> rest) const {
    using Alt = typename Tag::alternative;
    const auto& record = json_description<Alt>();
    std::string what = "struct variant " + std::string(record.name());
    // The tag key is no field of the variant: the record reader skips it as an unknown key.
    auto r = object ? record.read_object(*object) : record.read_positional(rest, what);
    if (!r) return std::unexpected(std::move(r.error()));
    return V(std::in_place_type<Alt>, std::move(*r));
  }

  template <class Fn>
  void for_each_tag(Fn&& fn) const {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (fn.template operator()<I>(std::get<I>(tags_)), ...);
    }
    (std::index_sequence_for<T...>{});
  }

  std::string_view name_;
  std::string_view tag_key_;
  std::tuple<T...> tags_;
  std::array<std::string_view, sizeof...(T)> words_{};
  std::size_t word_count_ = 0;
};

// The descriptor of union V: its name, its tag key and its variants in declared order.
template <class V, class... T>
JsonUnion<V, T...> json_union(std::string_view name, std::string_view tag_key, T... tags) {
  return JsonUnion<V, T...>(name, tag_key, std::move(tags)...);
}

// ---------------------------------------------------------------------------------------------------
// Entry points.

// Reads T from a parsed value.
template <class T>
std::expected<T, JsonError> read_json(const JsonValue& v) {
  return JsonCodec<T>::read(v);
}

// Parses `text` and reads T from it (a frame: pass JsonKeys::ordered_with_repeats).
template <class T>
std::expected<T, JsonError> read_json_text(std::string_view text, JsonReadOptions options = {}) {
  auto v = parse_json(text, options);
  if (!v) return std::unexpected(std::move(v.error()));
  return JsonCodec<T>::read(*v);
}

// Writes `x` into a writer in the middle of a hand-written shape.
template <class T>
void write_json_into(JsonWriter& w, const T& x) {
  JsonCodec<T>::write(w, x);
}

// Writes the fields of record `r` as members of an object that the caller opened.
template <JsonDescribed R>
void write_json_fields(JsonWriter& w, const R& r) {
  json_description<R>().write_fields(w, r);
}

// Compact JSON text of `x` (records in declared field order).
template <class T>
requires(!std::is_same_v<T, JsonValue>) std::expected<std::string, JsonError> write_json(const T& x) {
  JsonWriter w;
  JsonCodec<T>::write(w, x);
  return std::move(w).finish();
}

// `x` as a JSON value whose objects have their keys in ascending byte order (the value form of a
// record, for bodies built as values).
template <class T>
std::expected<JsonValue, JsonError> to_json_value(const T& x) {
  auto text = write_json(x);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_json(*text);
}

}  // namespace quorval::core
