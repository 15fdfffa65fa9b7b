#include "operator/perception.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/identifier_match.h"
#include "core/unicode.h"

namespace quorval::operator_ {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

constexpr std::array<std::string_view, 7> kNextWords = {
    "\u00bb", "\u203a", "next", "older", "next page", "more results", "show more results"};
constexpr std::array<std::string_view, 6> kPreviousWords = {"\u00ab", "\u2039",   "prev",
                                                            "newer",  "previous", "previous page"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool is_clickable(const UiNode& node) {
  if (!node.visible || !node.enabled) return false;
  const std::string role = normalize_role(node.role);
  if (role == "link" || role == "button" || role == "menuitem" || role == "hyperlink") return true;
  // Action names are the helper's own words: "Click" is not "click".
  return std::find(node.actions.begin(), node.actions.end(), "click") != node.actions.end();
}

UiTableCell cell_of(const UiNode& node) {
  return UiTableCell{cell_text(node), node.bounds, node.id};
}

using ChildrenIndex = std::unordered_map<std::string_view, std::vector<const UiNode*>>;

const std::vector<const UiNode*>& children_of(const ChildrenIndex& index, const UiNode& node) {
  static const std::vector<const UiNode*> none;
  auto it = index.find(node.id);
  return it == index.end() ? none : it->second;
}

}  // namespace

std::vector<std::string> text_tokens(std::string_view text) {
  return core::text_tokens(text);
}

std::vector<ObservedIdentifier> verify_identifiers(const ForegroundContext& context,
                                                   const std::vector<ObservedIdentifier>& identifiers) {
  // Only the record's own part of the window counts: a sidebar list or a patient picker names
  // other patients. A helper that does not say where the record is verifies nothing.
  core::IdentifierMatch check(context.record_text.value_or(""));
  std::vector<ObservedIdentifier> out;
  out.reserve(identifiers.size());
  for (const auto& identifier : identifiers) {
    out.push_back(ObservedIdentifier{identifier.kind, identifier.value, check.shows(identifier.value)});
  }
  return out;
}

std::string normalize_role(std::string_view role) {
  std::string out(core::trim_white_space(role));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (starts_with(out, "controltype.")) out.erase(0, 12);
  if (starts_with(out, "ax")) out.erase(0, 2);
  return out;
}

std::string cell_text(const UiNode& node) {
  if (node.value) {
    const auto value = core::trim_white_space(*node.value);
    if (!value.empty()) return std::string(value);
  }
  if (node.name) return std::string(core::trim_white_space(*node.name));
  return {};
}

std::vector<UiTable> extract_tables(const std::vector<UiNode>& nodes) {
  ChildrenIndex index;
  for (const auto& node : nodes) {
    if (node.parent_id) index[*node.parent_id].push_back(&node);
  }

  std::vector<UiTable> tables;
  for (const auto& table_node : nodes) {
    const std::string role = normalize_role(table_node.role);
    const auto& children = children_of(index, table_node);
    if (role == "list") {
      UiTable table{table_node.id, table_node.name, {}, false, {}};
      for (const UiNode* child : children) {
        auto cell = cell_of(*child);
        if (cell.text.empty()) continue;
        table.rows.push_back(UiTableRow{{std::move(cell)}});
      }
      if (!table.rows.empty()) tables.push_back(std::move(table));
      continue;
    }
    if (role != "table" && role != "outline" && role != "datagrid") continue;

    UiTable table{table_node.id, table_node.name, {}, false, {}};
    for (const UiNode* child : children) {
      const std::string child_role = normalize_role(child->role);
      if (child_role == "row" || child_role == "dataitem" || child_role == "listitem") {
        const auto& cells = children_of(index, *child);
        if (!cells.empty()) {
          UiTableRow row;
          for (const UiNode* cell : cells) row.cells.push_back(cell_of(*cell));
          table.rows.push_back(std::move(row));
        } else if (auto cell = cell_of(*child); !cell.text.empty()) {
          table.rows.push_back(UiTableRow{{std::move(cell)}});
        }
      } else if (child_role == "header") {
        for (const UiNode* header : children_of(index, *child)) {
          const std::string header_role = normalize_role(header->role);
          if (header_role == "headeritem" || header_role == "columnheader")
            table.headers.push_back(cell_text(*header));
        }
      } else if (child_role == "headeritem" || child_role == "columnheader") {
        table.headers.push_back(cell_text(*child));
      }
    }
    if (table.headers.empty() && table.rows.size() >= 2 && table.rows.front().cells.size() >= 2 &&
        std::all_of(table.rows.front().cells.begin(), table.rows.front().cells.end(),
                    [](const UiTableCell& c) { return !c.text.empty(); })) {
      for (auto& cell : table.rows.front().cells) table.headers.push_back(std::move(cell.text));
      table.rows.erase(table.rows.begin());
      table.headers_inferred = true;
    }
    if (!table.headers.empty() || !table.rows.empty()) tables.push_back(std::move(table));
  }
  return tables;
}

std::optional<PaginationHint> detect_pagination(const std::vector<UiNode>& nodes) {
  PaginationHint hint;
  for (const auto& node : nodes) {
    const std::string text = cell_text(node);
    const std::string lower = core::to_lower(core::trim_white_space(text));
    if (node.visible && !hint.page_label && lower.size() >= 5 && starts_with(lower, "page ") &&
        lower.find(" of ") != std::string::npos) {
      hint.page_label = text;
    }
    if (!is_clickable(node)) continue;
    if (!hint.next_node_id && one_of(kNextWords, lower)) {
      hint.next_node_id = node.id;
      continue;  // one node is never both
    }
    if (!hint.prev_node_id && one_of(kPreviousWords, lower)) hint.prev_node_id = node.id;
  }
  if (!hint.next_node_id && !hint.prev_node_id) return std::nullopt;
  return hint;
}

std::size_t distinct_identifier_kinds(const std::vector<std::string>& kinds) {
  return std::set<std::string_view>(kinds.begin(), kinds.end()).size();
}

std::expected<std::string, std::string> snapshot_id_for(std::string_view screenshot_hash,
                                                        std::uint64_t observed_at_ms) {
  if (screenshot_hash.size() < 12 || core::truncate_bytes(screenshot_hash, 12).size() != 12) {
    return std::unexpected(std::string(kInvalidCaptureHash));
  }
  return std::string(screenshot_hash.substr(0, 12)) + "-" + std::to_string(observed_at_ms);
}

std::uint64_t unix_millis(core::WallTime t) {
  const auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::expected<UiSnapshot, std::string> snapshot_from_observation(
    const Observation& observation, std::string patient_id,
    const std::vector<ObservedIdentifier>& identifiers, std::optional<std::string> section,
    std::uint64_t observed_at_ms) {
  // The record's own part of the window only (OCR text is of the whole screen, so it cannot say).
  core::IdentifierMatch check(observation.context.record_text.value_or(""));
  std::vector<std::string> kinds;
  // An identifier named twice, or one value named under two kinds, is still one identifier.
  for (const auto& identifier : identifiers) {
    if (check.shows(identifier.value)) kinds.push_back(identifier.kind);
  }
  auto id = snapshot_id_for(observation.screenshot_hash, observed_at_ms);
  if (!id) return std::unexpected(std::move(id.error()));

  UiSnapshot snapshot;
  snapshot.snapshot_id = std::move(*id);
  snapshot.observed_at_ms = observed_at_ms;
  snapshot.application = observation.context.application;
  snapshot.window_title = observation.context.window_title;
  snapshot.screenshot_hash = observation.screenshot_hash;
  // Nothing on the screen is read for the patient: the verified kinds tie the screen to it.
  snapshot.patient_id = std::move(patient_id);
  snapshot.verified_identifier_kinds = std::move(kinds);
  snapshot.section = std::move(section);
  snapshot.nodes = observation.nodes;
  snapshot.ocr_blocks = observation.ocr_blocks;
  snapshot.tables = extract_tables(observation.nodes);
  snapshot.pagination = detect_pagination(observation.nodes);
  return snapshot;
}

std::expected<ForegroundText, std::string> observe_native(const platform::NativeHelper& helper) {
  auto observation = helper.native_observe_request("observe");
  if (!observation) return std::unexpected(std::move(observation.error()));
  ForegroundText out;
  out.application = std::move(observation->context.application);
  out.window_title = std::move(observation->context.window_title);
  out.visible_text = std::move(observation->context.visible_text);
  for (const auto& block : observation->ocr_blocks) {
    out.visible_text += ' ';
    out.visible_text += block.text;
  }
  out.screenshot_hash = std::move(observation->screenshot_hash);
  return out;
}

std::expected<UiSnapshot, std::string> build_ui_snapshot(const platform::NativeHelper& helper,
                                                         const core::Clock& clock, std::string patient_id,
                                                         const std::vector<ObservedIdentifier>& identifiers,
                                                         std::optional<std::string> section) {
  auto observation = helper.native_observe_request("observe");
  if (!observation) return std::unexpected(std::move(observation.error()));
  // Taken after the helper replied, so the time is that of what the snapshot shows.
  const std::uint64_t now = unix_millis(clock.wall_now());
  return snapshot_from_observation(*observation, std::move(patient_id), identifiers, std::move(section), now);
}

}  // namespace quorval::operator_
