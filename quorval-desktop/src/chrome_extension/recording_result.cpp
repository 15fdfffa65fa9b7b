#include "chrome_extension/recording_result.h"

#include <optional>
#include <set>
#include <string_view>

namespace quorval::chrome_extension {

namespace {

using Names = std::set<std::string, std::less<>>;

const std::string* text_at(const core::JsonValue& v, std::string_view key) {
  const auto* field = v.find(key);
  return field && field->is_string() ? &field->as_string() : nullptr;
}

Names names_of(const core::JsonValue& items, std::string_view field) {
  Names names;
  for (const auto& item : items.as_array()) {
    if (const auto* name = text_at(item, field)) names.insert(*name);
  }
  return names;
}

void remove_key(core::JsonValue& v, std::string_view key) {
  if (!v.is_object()) return;
  std::erase_if(v.members(), [&](const core::JsonMember& m) { return m.key == key; });
}

std::uint64_t header_count(const core::JsonValue& header, std::string_view key) {
  const auto* stats = header.find("stats");
  const auto* v = stats ? stats->find(key) : nullptr;
  if (!v || !v->is_integer() || v->is_negative_integer()) return 0;
  return v->as_unsigned_integer();
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a + b < a ? UINT64_MAX : a + b;
}

// A text reference, where one is given, must name something recorded.
bool reference_holds(const core::JsonValue& event, std::string_view outer, std::string_view inner,
                     const Names& names) {
  const auto* holder = event.find(outer);
  const auto* ref = holder ? text_at(*holder, inner) : nullptr;
  return !ref || names.contains(*ref);
}

}  // namespace

std::map<std::string, std::string> map_frame_tabs(const core::JsonValue& frames) {
  std::map<std::string, std::string> tabs;
  if (!frames.is_array()) return tabs;
  for (const auto& frame : frames.as_array()) {
    const auto* key = text_at(frame, "key");
    const auto* tab = text_at(frame, "tab");
    if (key && tab) tabs.insert_or_assign(*key, *tab);
  }
  return tabs;
}

core::JsonValue build_recording_result(const TeachRecording& recording, const core::JsonValue& header) {
  const auto variables = collect_recorded_kind(recording.items, "variable");
  auto tabs = collect_recorded_kind(recording.items, "tab");
  const auto all_frames = collect_recorded_kind(recording.items, "frame");
  const auto snapshots = collect_recorded_kind(recording.items, "snapshot");

  const Names variable_ids = names_of(variables, "id");
  const Names tab_keys = names_of(tabs, "key");
  const Names snapshot_ids = names_of(snapshots, "id");

  for (auto& tab : tabs.as_array()) {
    if (const auto* opener = text_at(tab, "opener"); opener && !tab_keys.contains(*opener))
      remove_key(tab, "opener");
  }

  auto frames = core::JsonValue::array();
  for (const auto& frame : all_frames.as_array()) {
    const auto* tab = text_at(frame, "tab");
    if (tab && tab_keys.contains(*tab)) frames.push_back(frame);
  }
  const auto frame_tabs = map_frame_tabs(frames);
  for (auto& frame : frames.as_array()) {
    const auto* parent = text_at(frame, "parent");
    if (!parent) continue;
    auto it = frame_tabs.find(*parent);
    if (it == frame_tabs.end() || it->second != *text_at(frame, "tab")) remove_key(frame, "parent");
  }

  auto events = core::JsonValue::array();
  std::uint64_t dropped_events = 0;
  const auto recorded_events = collect_recorded_kind(recording.items, "event");
  for (auto event : recorded_events.as_array()) {
    const auto* type = text_at(event, "type");
    bool holds = true;
    if (!type || *type != "note") {
      std::optional<std::string> frame_tab;
      if (const auto* frame = text_at(event, "frame")) {
        if (auto it = frame_tabs.find(*frame); it != frame_tabs.end()) frame_tab = it->second;
      }
      const auto* tab = text_at(event, "tab");
      const std::optional<std::string> event_tab = tab ? std::optional<std::string>(*tab) : std::nullopt;
      holds = frame_tab == event_tab;
    }
    holds = holds && reference_holds(event, "value", "var", variable_ids) &&
            reference_holds(event, "target", "contains_var", variable_ids) &&
            reference_holds(event, "option", "contains_var", variable_ids);
    if (!holds) {
      ++dropped_events;
      continue;
    }
    for (std::string_view key : {"before", "after"}) {
      if (const auto* snapshot = text_at(event, key); snapshot && !snapshot_ids.contains(*snapshot))
        remove_key(event, key);
    }
    events.push_back(std::move(event));
  }

  auto stats = core::JsonValue::object();
  stats.set("dropped",
            saturating_add(saturating_add(header_count(header, "dropped"), recording.local_dropped),
                           dropped_events));
  stats.set("events", events.size());
  stats.set("secrets_skipped", header_count(header, "secrets_skipped"));
  stats.set("substitutions", header_count(header, "substitutions"));

  auto result = header.is_object() ? header.canonical() : core::JsonValue::object();
  result.set("events", std::move(events));
  result.set("frames", std::move(frames));
  result.set("narration", core::JsonValue::array());
  result.set("snapshots", snapshots);
  result.set("stats", std::move(stats));
  result.set("tabs", std::move(tabs));
  result.set("variables", variables);
  return result;
}

}  // namespace quorval::chrome_extension
