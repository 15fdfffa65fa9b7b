#include "chrome_extension/teach_recording.h"

#include <algorithm>
#include <array>

#include "chrome_extension/bridge_round_trip.h"
#include "chrome_extension/chrome_extension_state.h"
#include "chrome_extension/website_scope.h"
#include "core/json_writer.h"
#include "core/unicode.h"

namespace quorval::chrome_extension {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kErrorPrefix = "Error: ";
constexpr std::string_view kEventKind = "event";
constexpr std::size_t kRecentEvents = 3;

std::optional<std::uint64_t> non_negative_integer(const core::JsonValue* v) {
  if (!v || !v->is_integer() || v->is_negative_integer()) return std::nullopt;
  return v->as_unsigned_integer();
}

// The field of an item's data that names it, by kind; none for a kind the desktop does not keep.
std::optional<std::string_view> identity_field(const core::JsonValue& kind) {
  if (!kind.is_string()) return std::nullopt;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kFields{{
      {"variable", "id"},
      {"snapshot", "id"},
      {"event", "seq"},
      {"frame", "key"},
      {"tab", "key"},
  }};
  for (const auto& [k, field] : kFields) {
    if (kind.as_string() == k) return field;
  }
  return std::nullopt;
}

std::optional<std::string> item_identity(const core::JsonValue& data, std::string_view field) {
  const auto* id = data.find(field);
  if (!id) return std::nullopt;
  if (id->is_string()) {
    const auto& text = id->as_string();
    if (text.empty() || text.size() > kMaxItemIdentityBytes) return std::nullopt;
    return text;
  }
  if (auto n = non_negative_integer(id)) return std::to_string(*n);
  return std::nullopt;
}

void store_item(TeachRecording& r, const core::JsonValue& item) {
  const core::JsonValue* kind = item.find("kind");
  const core::JsonValue* data = item.find("data");
  auto field = kind ? identity_field(*kind) : std::nullopt;
  if (!field || !data) {
    ++r.local_dropped;
    return;
  }
  auto identity = item_identity(*data, *field);
  auto text = core::write_json(*data);
  if (!identity || !text) {
    ++r.local_dropped;
    return;
  }
  const bool is_event = kind->as_string() == kEventKind;
  const std::size_t size = text->size();
  auto key = std::make_pair(kind->as_string(), std::move(*identity));

  std::optional<std::uint64_t> replaced_order;
  if (auto old = r.items.find(key); old != r.items.end()) {
    // Taken out first: a replacement that is then refused leaves the old item gone too.
    replaced_order = old->second.order;
    r.stored_size -= old->second.size;
    if (is_event) --r.event_count;
    r.items.erase(old);
  }
  if (r.stored_size + size > kMaxStoredItemBytes || (is_event && r.event_count >= kMaxStoredEvents)) {
    ++r.local_dropped;
    return;
  }
  const std::uint64_t order = replaced_order ? *replaced_order : ++r.order_counter;
  r.items.emplace(std::move(key), StoredItem{*data, order, size});
  r.stored_size += size;
  if (is_event) ++r.event_count;
}

}  // namespace

TeachRecording new_recording(std::string recording_id, std::string generation, std::uint64_t max_duration_ms,
                             core::MonoTime now) {
  TeachRecording r;
  r.recording_id = std::move(recording_id);
  r.generation = std::move(generation);
  r.max_duration_ms = max_duration_ms;
  r.started = now;
  return r;
}

asio::awaitable<bool> is_recording_active(ChromeExtensionState& state) {
  auto slot = co_await state.recording.lock();
  co_return slot->has_value() && !(*slot)->is_interrupted();
}

asio::awaitable<std::expected<RecordingIds, std::string>> require_live_recording(
    ChromeExtensionState& state) {
  auto locking = state.recording.lock();
  auto slot = co_await std::move(locking);
  if (!slot->has_value()) co_return std::unexpected(std::string(kNoRecording));
  const TeachRecording& r = **slot;
  if (r.is_interrupted())
    co_return std::unexpected(r.message ? *r.message : std::string(kRecordingInterruptedNothingKept));
  co_return RecordingIds{r.recording_id, r.generation};
}

std::expected<core::JsonValue, std::string> parse_extension_reply(
    const std::expected<core::JsonValue, std::string>& reply) {
  if (!reply) return std::unexpected(reply.error());
  const core::JsonValue* error = reply->find("error");
  if (error && !error->is_null()) {
    const core::JsonValue* message = error->find("message");
    std::string_view text =
        message && message->is_string() ? std::string_view(message->as_string()) : kExtensionRefusedRecording;
    while (text.starts_with(kErrorPrefix)) text.remove_prefix(kErrorPrefix.size());
    return std::unexpected(std::string(text));
  }
  const core::JsonValue* result = reply->find("result");
  return result ? *result : core::JsonValue();
}

asio::awaitable<std::expected<core::JsonValue, std::string>> send_recording_request(
    ExtensionBridgeState& bridge, core::Clock& clock, std::string_view method, core::JsonValue params) {
  auto sending = send_extension_command(bridge, extension_command(method, std::move(params)), clock);
  auto reply = co_await std::move(sending);
  co_return parse_extension_reply(reply);
}

bool check_recording_origins(const std::vector<std::string>& origins) {
  return check_website_scope(origins);
}

bool check_recording_id(std::string_view recording_id) {
  if (recording_id.size() < 8 || recording_id.size() > 64) return false;
  return std::all_of(recording_id.begin(), recording_id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string recording_id_prefix(std::string_view request_id) {
  return std::string(request_id.substr(0, 24));
}

std::string new_recording_id() {
  return "rec_" + recording_id_prefix(new_request_id());
}

core::JsonValue collect_recorded_kind(const ItemStore& items, std::string_view kind) {
  std::vector<const StoredItem*> found;
  for (auto it = items.lower_bound({std::string(kind), std::string()});
       it != items.end() && it->first.first == kind; ++it) {
    found.push_back(&it->second);
  }
  // The map already holds one kind in identity order, which is event order.
  if (kind != kEventKind) {
    std::sort(found.begin(), found.end(),
              [](const StoredItem* a, const StoredItem* b) { return a->order < b->order; });
  }
  auto out = core::JsonValue::array();
  for (const StoredItem* item : found) out.push_back(item->data);
  return out;
}

void mark_recording_interrupted(TeachRecording& r, std::string_view reason) {
  r.state = std::string(kRecordingInterruptedState);
  r.message = std::string(core::truncate_chars(reason, kMaxInterruptionMessageChars));
  r.items.clear();
  r.event_count = 0;
  r.stored_size = 0;
  r.local_dropped = 0;
  r.order_counter = 0;
}

void parse_record_reply(TeachRecording& r, const core::JsonValue& result) {
  if (const auto* state = result.find("state"); state && state->is_string()) r.state = state->as_string();
  const auto* reason = result.find("reason");
  r.reason = reason && reason->is_string() ? std::optional<std::string>(reason->as_string()) : std::nullopt;
  if (r.state == "stopped") {
    if (auto elapsed = non_negative_integer(result.find("elapsed_ms"))) r.frozen_elapsed_ms = *elapsed;
  }
  if (const auto* stats = result.find("stats")) {
    if (auto dropped = non_negative_integer(stats->find("dropped"))) r.extension_dropped = *dropped;
  }
  if (r.is_interrupted()) {
    mark_recording_interrupted(r, kExtensionRestartedWhileRecording);
    return;
  }
  if (auto cursor = non_negative_integer(result.find("cursor"))) r.cursor = std::max(r.cursor, *cursor);
  if (const auto* items = result.find("items"); items && items->is_array()) {
    for (const auto& item : items->as_array()) store_item(r, item);
  }
}

core::JsonValue teach_recording_payload(const TeachRecording& r, core::MonoTime now) {
  std::uint64_t elapsed = 0;
  if (r.frozen_elapsed_ms) {
    elapsed = *r.frozen_elapsed_ms;
  } else if (now > r.started) {
    elapsed = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - r.started).count());
  }
  elapsed = std::min(elapsed, r.max_duration_ms);

  auto recent = core::JsonValue::array();
  const auto events = collect_recorded_kind(r.items, kEventKind);
  const auto& all = events.as_array();
  for (std::size_t i = all.size() > kRecentEvents ? all.size() - kRecentEvents : 0; i < all.size(); ++i)
    recent.push_back(all[i]);

  const std::uint64_t dropped = r.local_dropped + r.extension_dropped < r.local_dropped
                                    ? UINT64_MAX
                                    : r.local_dropped + r.extension_dropped;
  auto o = core::JsonValue::object();
  o.set("dropped", dropped);
  o.set("elapsed_ms", elapsed);
  o.set("events", r.event_count);
  o.set("max_duration_ms", r.max_duration_ms);
  o.set("message", r.message ? core::JsonValue(*r.message) : core::JsonValue());
  o.set("reason", r.reason ? core::JsonValue(*r.reason) : core::JsonValue());
  o.set("recent", std::move(recent));
  o.set("recording_id", r.recording_id);
  o.set("state", r.state);
  o.set("warning", elapsed + kRecordingWarningMs >= r.max_duration_ms);
  return o;
}

TeachRecordingEmitter emit_teach_recording(const shell::AppHandle& app) {
  std::weak_ptr<shell::App> weak = app;
  return [weak](const core::JsonValue& payload) {
    if (auto a = weak.lock()) (void)a->emit(kTeachRecordingEvent, payload);
  };
}

asio::awaitable<void> run_recording_drain(std::string recording_id, std::string generation,
                                          std::shared_ptr<ChromeExtensionState> state,
                                          std::shared_ptr<core::Clock> clock, TeachRecordingEmitter emit,
                                          std::shared_ptr<DrainTask> own_task) {
  (void)own_task;  // the handle lives exactly as long as this frame
  // Same id and generation: an id the page chose may come back in a later recording.
  auto holds_this = [&](const std::optional<TeachRecording>& slot) {
    return slot.has_value() && slot->recording_id == recording_id && slot->generation == generation;
  };
  for (;;) {
    auto sleeping = clock->sleep_for(kDrainInterval);
    co_await std::move(sleeping);

    std::uint64_t cursor = 0;
    {
      auto locking = state->recording.lock();
      auto slot = co_await std::move(locking);
      if (!holds_this(*slot) || (*slot)->is_interrupted()) co_return;
      cursor = (*slot)->cursor;
    }

    auto params = core::JsonValue::object();
    params.set("after", cursor);
    params.set("generation", generation);
    params.set("max", kDrainBatch);
    params.set("recording_id", recording_id);
    auto draining = send_recording_request(*state->bridge, *clock, "record.drain", std::move(params));
    auto drained = co_await std::move(draining);

    core::JsonValue payload;
    bool interrupted = false;
    {
      auto locking = state->recording.lock();
      auto slot = co_await std::move(locking);
      if (!holds_this(*slot)) co_return;
      TeachRecording& r = **slot;
      if (!drained) {
        if (++r.failed_drains > kToleratedDrainFailures) mark_recording_interrupted(r, drained.error());
      } else {
        r.failed_drains = 0;
        parse_record_reply(r, *drained);
      }
      payload = teach_recording_payload(r, clock->now());
      interrupted = r.is_interrupted();
    }
    if (emit) emit(payload);
    if (interrupted) co_return;
  }
}

}  // namespace quorval::chrome_extension
