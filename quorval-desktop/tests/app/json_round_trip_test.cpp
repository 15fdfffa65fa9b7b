// Every record the program reads from outside, generated at random from its own descriptor, must
// survive write -> read -> write byte for byte: a value the writer can produce that the reader refuses
// or changes is a record that cannot be stored or passed on.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/tray_state.h"
#include "chrome_extension/bridge_frames.h"
#include "core/json_reader.h"
#include "core/json_record.h"
#include "core/json_value.h"
#include "core/json_writer.h"
#include "operator/foreground.h"
#include "operator/manifest.h"
#include "operator/records_goal.h"
#include "operator/records_observation.h"
#include "shell/window_state.h"
#include "worker/device_ledger.h"
#include "worker/device_records.h"
#include "worker/server_frame.h"
#include "worker/worker_settings.h"

namespace quorval {
namespace {

using core::JsonValue;

constexpr int kCases = 300;
constexpr std::uint64_t kSeed = 0x5eed'0f'15'5e'30ull;
constexpr int kDepth = 3;

class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}
  std::uint64_t bits() { return rng_(); }
  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : rng_() % n; }
  bool one_in(std::uint64_t n) { return below(n) == 0; }

 private:
  std::mt19937_64 rng_;
};

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Text with what the writer escapes (quotes, backslashes, control characters, NUL) and characters of
// every UTF-8 length, the two-byte decimal point among them.
std::string random_text(Gen& g) {
  static constexpr std::uint32_t special[] = {'"',    '\\',   '/',    '\n',    '\t',    '\b',
                                              0x00,   0x01,   0x1F,   0x7F,    0xE9,    0x66B,
                                              0x2028, 0xFEFF, 0xFFFD, 0x1F600, 0x10FFFF};
  std::string out;
  const auto length = g.below(12);
  for (std::uint64_t i = 0; i < length; ++i) {
    switch (g.below(4)) {
      case 0:
        append_utf8(out, special[g.below(std::size(special))]);
        break;
      case 1: {
        auto cp = static_cast<std::uint32_t>(g.below(0x110000));
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xE000;
        append_utf8(out, cp);
        break;
      }
      default:
        out += static_cast<char>(0x20 + g.below(0x5F));
    }
  }
  return out;
}

template <class F>
F random_floating(Gen& g) {
  static constexpr double picks[] = {0.0, -0.0, 0.5, 0.1, 30.0, -2.25, 1e16, 1e17, 1e-7, 123456.789};
  switch (g.below(4)) {
    case 0:
      return static_cast<F>(picks[g.below(std::size(picks))]);
    case 1: {
      F edges[] = {std::numeric_limits<F>::max(), std::numeric_limits<F>::lowest(),
                   std::numeric_limits<F>::min(), std::numeric_limits<F>::denorm_min(),
                   -std::numeric_limits<F>::denorm_min()};
      return edges[g.below(std::size(edges))];
    }
    case 2:
      return static_cast<F>(static_cast<std::int64_t>(g.bits() >> 40) - (1 << 23)) / static_cast<F>(64);
    default:
      for (;;) {
        using Bits = std::conditional_t<sizeof(F) == 8, std::uint64_t, std::uint32_t>;
        auto b = static_cast<Bits>(g.bits());
        F f;
        std::memcpy(&f, &b, sizeof f);
        if (std::isfinite(f)) return f;
      }
  }
}

template <class I>
I random_integer(Gen& g) {
  switch (g.below(4)) {
    case 0:
      return std::numeric_limits<I>::max();
    case 1:
      return std::numeric_limits<I>::min();
    case 2:
      return static_cast<I>(g.below(100));
    default:
      return static_cast<I>(g.bits());
  }
}

// A value as a record's "JSON value" field holds it: objects canonical, as the reader gives them.
JsonValue random_value(Gen& g, int depth) {
  switch (g.below(depth > 0 ? 8 : 6)) {
    case 0:
      return JsonValue();
    case 1:
      return JsonValue(g.one_in(2));
    case 2:
      return JsonValue(random_integer<std::int64_t>(g));
    case 3:
      return JsonValue(random_integer<std::uint64_t>(g));
    case 4:
      return JsonValue(random_floating<double>(g));
    case 5:
      return JsonValue(random_text(g));
    case 6: {
      auto out = JsonValue::array();
      for (auto n = g.below(4); n > 0; --n) out.push_back(random_value(g, depth - 1));
      return out;
    }
    default: {
      auto out = JsonValue::object();
      for (auto n = g.below(4); n > 0; --n) out.set(random_text(g), random_value(g, depth - 1));
      return out;
    }
  }
}

template <class T>
struct is_record_description : std::false_type {};
template <class R, class... F>
struct is_record_description<core::JsonRecord<R, F...>> : std::true_type {};
template <class T>
struct is_enum_description : std::false_type {};
template <class E, std::size_t N>
struct is_enum_description<core::JsonEnum<E, N>> : std::true_type {};
template <class T>
struct is_union_description : std::false_type {};
template <class V, class... T>
struct is_union_description<core::JsonUnion<V, T...>> : std::true_type {};
template <class T>
struct is_int_range : std::false_type {};
template <class I, I Lo, I Hi>
struct is_int_range<core::JsonIntRange<I, Lo, Hi>> : std::true_type {
  static I pick(Gen& g) {
    const auto span = static_cast<std::uint64_t>(Hi) - static_cast<std::uint64_t>(Lo);
    const auto offset = span == std::numeric_limits<std::uint64_t>::max() ? g.bits() : g.below(span + 1);
    return static_cast<I>(static_cast<std::uint64_t>(Lo) + offset);
  }
};

template <class T>
struct Make;

template <class T>
T make(Gen& g, int depth) {
  return Make<T>::make(g, depth);
}

template <>
struct Make<std::string> {
  static std::string make(Gen& g, int) { return random_text(g); }
};
template <>
struct Make<bool> {
  static bool make(Gen& g, int) { return g.one_in(2); }
};
template <>
struct Make<double> {
  static double make(Gen& g, int) { return random_floating<double>(g); }
};
template <>
struct Make<float> {
  static float make(Gen& g, int) { return random_floating<float>(g); }
};
template <>
struct Make<JsonValue> {
  static JsonValue make(Gen& g, int depth) { return random_value(g, depth); }
};
template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) struct Make<I> {
  static I make(Gen& g, int) { return random_integer<I>(g); }
};
template <class T>
struct Make<std::optional<T>> {
  static std::optional<T> make(Gen& g, int depth) {
    if (depth <= 0 || g.one_in(3)) return std::nullopt;
    return quorval::make<T>(g, depth);
  }
};
template <class T>
struct Make<std::vector<T>> {
  static std::vector<T> make(Gen& g, int depth) {
    std::vector<T> out;
    for (auto n = depth > 0 ? g.below(4) : 0; n > 0; --n) out.push_back(quorval::make<T>(g, depth - 1));
    return out;
  }
};
template <class T>
struct Make<std::map<std::string, T>> {
  static std::map<std::string, T> make(Gen& g, int depth) {
    std::map<std::string, T> out;
    for (auto n = depth > 0 ? g.below(4) : 0; n > 0; --n) {
      out.insert_or_assign(random_text(g), quorval::make<T>(g, depth - 1));
    }
    return out;
  }
};

// The JSON of one field's value, written by the field's own codec.
template <class Field>
JsonValue random_field(Gen& g, int depth) {
  using M = typename Field::member_type;
  using Codec = typename Field::codec;
  core::JsonWriter w;
  if constexpr (std::is_same_v<Codec, core::JsonCodec<M>>) {
    Codec::write(w, quorval::make<M>(g, depth));
  } else {
    static_assert(is_int_range<Codec>::value, "teach the generator this field's codec");
    Codec::write(w, is_int_range<Codec>::pick(g));
  }
  auto text = std::move(w).finish();
  EXPECT_TRUE(text.has_value()) << text.error().message;
  if (!text) return JsonValue();
  auto value = core::parse_json(*text);
  EXPECT_TRUE(value.has_value()) << value.error().message << "\n  text: " << *text;
  return value ? std::move(*value) : JsonValue();
}

// A record is built through the engine from its positional form: every field in declared order, each
// value random for the field's type.
template <class R, class... F>
R random_record(const core::JsonRecord<R, F...>&, Gen& g, [[maybe_unused]] int depth) {
  auto items = JsonValue::array();
  (items.push_back(random_field<F>(g, depth)), ...);
  auto read = core::read_json<R>(items);
  EXPECT_TRUE(read.has_value()) << read.error().message << "\n  fields: " << ::testing::PrintToString(items);
  return read ? std::move(*read) : R{};
}

// One of the union's variants; the catch-all has no word to be written with, so it is picked again.
template <class V, class... T>
V random_variant(const core::JsonUnion<V, T...>&, Gen& g, int depth) {
  for (int attempt = 0; attempt < 32; ++attempt) {
    const auto pick = g.below(sizeof...(T));
    std::optional<V> out;
    std::size_t i = 0;
    ((i++ == pick ? (void)out.emplace(std::in_place_type<typename T::alternative>,
                                      quorval::make<typename T::alternative>(g, depth))
                  : (void)0),
     ...);
    if (core::write_json(*out)) return std::move(*out);
  }
  ADD_FAILURE() << "no writable variant picked";
  return V{};
}

template <core::JsonDescribed T>
struct Make<T> {
  static T make(Gen& g, int depth) {
    const auto& d = core::json_description<T>();
    using D = std::remove_cvref_t<decltype(d)>;
    if constexpr (is_record_description<D>::value) {
      return random_record(d, g, depth - 1);
    } else if constexpr (is_enum_description<D>::value) {
      return static_cast<T>(g.below(d.words().size()));
    } else {
      static_assert(is_union_description<D>::value);
      return random_variant(d, g, depth - 1);
    }
  }
};

using Reader = std::function<std::expected<std::string, std::string>(const std::string&)>;

// Reads `text` as the program does and writes what it read.
template <class T>
Reader read_then_write(core::JsonReadOptions options = {}) {
  return [options](const std::string& text) -> std::expected<std::string, std::string> {
    auto read = core::read_json_text<T>(text, options);
    if (!read) return std::unexpected(read.error().message);
    auto written = core::write_json(*read);
    if (!written) return std::unexpected(written.error().message);
    return std::move(*written);
  };
}

template <class T>
void round_trips(const char* name, Reader reader) {
  SCOPED_TRACE(name);
  Gen g(kSeed);
  for (int i = 0; i < kCases; ++i) {
    auto first = core::write_json(make<T>(g, kDepth));
    ASSERT_TRUE(first.has_value()) << "case " << i << ": " << first.error().message;
    auto second = reader(*first);
    ASSERT_TRUE(second.has_value()) << "case " << i << ": " << second.error() << "\n  text: " << *first;
    ASSERT_EQ(*second, *first) << "case " << i;
  }
}

const core::JsonReadOptions kFrame{.keys = core::JsonKeys::ordered_with_repeats};
const core::JsonReadOptions kSettingsFile{.keys = core::JsonKeys::ordered_with_repeats, .max_depth = 128};

template <class T, class Parse>
Reader through(Parse parse) {
  return [parse](const std::string& text) -> std::expected<std::string, std::string> {
    auto value = core::parse_json(text);
    if (!value) return std::unexpected(value.error().message);
    auto read = parse(*value);
    if (!read) return std::unexpected(read.error().message);
    auto written = core::write_json(*read);
    if (!written) return std::unexpected(written.error().message);
    return std::move(*written);
  };
}

// The gateway's frame reader refuses text with a NUL instead of reading the frame before it.
TEST(JsonRoundTrip, GatewayFrameWithANulByteIsRefused) {
  using namespace std::string_literals;
  auto frame = worker::parse_server_frame("{\"type\":\"cancel\",\"task_id\":\"a\"}\0{\"type\":\"revoked\"}"s);
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().message, "parse error at line 1, column 32: invalid JSON text (a NUL byte)");
}

TEST(JsonRoundTrip, GatewayFramesAndDeviceReplies) {
  round_trips<worker::ServerFrame>("ServerFrame", [](const std::string& text) {
    auto frame = worker::parse_server_frame(text);
    if (!frame) return std::expected<std::string, std::string>(std::unexpected(frame.error().message));
    auto written = core::write_json(*frame);
    if (!written) return std::expected<std::string, std::string>(std::unexpected(written.error().message));
    return std::expected<std::string, std::string>(std::move(*written));
  });
  round_trips<worker::ClaimResponse>("ClaimResponse",
                                     through<worker::ClaimResponse>(worker::parse_claim_response));
  round_trips<worker::LeaseRenewal>("LeaseRenewal",
                                    through<worker::LeaseRenewal>(worker::parse_lease_renewal));
  round_trips<worker::PollResponse>("PollResponse",
                                    through<worker::PollResponse>(worker::parse_poll_response));
  round_trips<worker::TaskPhase>("TaskPhase", [](const std::string& text) {
    auto phase = worker::deserialize_task_phase(text);
    if (!phase) return std::expected<std::string, std::string>(std::unexpected(phase.error().message));
    return std::expected<std::string, std::string>(core::write_json(*phase).value());
  });
}

TEST(JsonRoundTrip, HelperRepliesAndOperatorArguments) {
  round_trips<operator_::Observation>("Observation", read_then_write<operator_::Observation>());
  round_trips<operator_::ForegroundCapture>("ForegroundCapture",
                                            read_then_write<operator_::ForegroundCapture>());
  round_trips<operator_::ForegroundObservation>("ForegroundObservation",
                                                read_then_write<operator_::ForegroundObservation>());
  round_trips<operator_::OperatorGoal>("OperatorGoal", read_then_write<operator_::OperatorGoal>());
  round_trips<operator_::UiSnapshot>("UiSnapshot", read_then_write<operator_::UiSnapshot>());
  round_trips<operator_::ModelActionProposal>("ModelActionProposal",
                                              read_then_write<operator_::ModelActionProposal>());
  round_trips<operator_::TraversalProgress>("TraversalProgress",
                                            read_then_write<operator_::TraversalProgress>());
  round_trips<std::vector<operator_::ObservedIdentifier>>(
      "Identifiers", read_then_write<std::vector<operator_::ObservedIdentifier>>());
  round_trips<operator_::ApprovedManifest>("ApprovedManifest",
                                           read_then_write<operator_::ApprovedManifest>());
  round_trips<operator_::ReconciliationEvidence>("ReconciliationEvidence",
                                                 read_then_write<operator_::ReconciliationEvidence>());
}

TEST(JsonRoundTrip, CommandArgumentsAndStoredState) {
  round_trips<worker::PreferencesPatch>("PreferencesPatch", read_then_write<worker::PreferencesPatch>());
  round_trips<app::tray::TrayMenuData>("TrayMenuData", read_then_write<app::tray::TrayMenuData>());
  round_trips<std::vector<std::string>>("Strings", read_then_write<std::vector<std::string>>());
  round_trips<JsonValue>("JsonValue", [](const std::string& text) -> std::expected<std::string, std::string> {
    auto value = core::parse_json(text);
    if (!value) return std::unexpected(value.error().message);
    auto read = core::read_json<JsonValue>(*value);
    if (!read) return std::unexpected(read.error().message);
    return core::write_json(*read).value();
  });
  round_trips<worker::Settings>("Settings", read_then_write<worker::Settings>(kSettingsFile));
  round_trips<worker::Sealed>("Sealed", read_then_write<worker::Sealed>());
  round_trips<shell::WindowStates>("WindowStates", read_then_write<shell::WindowStates>());
}

TEST(JsonRoundTrip, BridgeFrames) {
  Gen g(kSeed);
  for (int i = 0; i < kCases; ++i) {
    auto first = chrome_extension::encode_extension_message(random_value(g, kDepth));
    ASSERT_TRUE(first.has_value()) << "case " << i << ": " << first.error();
    ASSERT_GE(first->size(), 4u);
    auto payload = chrome_extension::parse_extension_payload(first->substr(4));
    ASSERT_TRUE(payload.has_value()) << "case " << i << ": " << payload.error() << "\n  frame: " << *first;
    auto second = chrome_extension::encode_extension_message(*payload);
    ASSERT_TRUE(second.has_value()) << "case " << i << ": " << second.error();
    ASSERT_EQ(*second, *first) << "case " << i;
  }
}

}  // namespace
}  // namespace quorval
