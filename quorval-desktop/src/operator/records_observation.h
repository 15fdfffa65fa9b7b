#pragma once

// What the operator sees of a desktop application: the native helper's `Observation` (read only), the
// screen snapshot `UiSnapshot` that travels to the web interface and back (read and written), the
// patient identifiers `ObservedIdentifier` (read and written) and the identity summary of the last
// accepted observation, `IdentityContext` (written only).
//
// Every record is read and written by the record engine (core/json_record.h): from an object or from
// the positional (array) form, unknown keys skipped, written in declared order with absent values as
// null. The readers check form only; what the values mean is checked where they are used.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/json_record.h"
#include "core/json_value.h"

namespace quorval::operator_ {

// A box in the coordinates of the native helper's input actions; an action aims at its centre.
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};
inline auto describe_json(std::type_identity<Rect>) {
  using core::required_field;
  return core::json_record<Rect>("Rect", required_field("x", &Rect::x), required_field("y", &Rect::y),
                                 required_field("width", &Rect::width),
                                 required_field("height", &Rect::height));
}

// One element of the foreground window's accessibility tree. Relations are by id, never by position.
struct UiNode {
  std::string id;
  std::string role;
  std::optional<std::string> name;
  std::optional<std::string> value;
  std::optional<Rect> bounds;
  bool enabled = true;  // a node read without `enabled` is enabled
  bool visible = false;
  bool editable = false;
  std::vector<std::string> actions;
  std::optional<std::string> parent_id;  // absent at a root
};
inline auto describe_json(std::type_identity<UiNode>) {
  return core::json_record<UiNode>(
      "UiNode", core::required_field("id", &UiNode::id), core::required_field("role", &UiNode::role),
      core::optional_field("name", &UiNode::name), core::optional_field("value", &UiNode::value),
      core::optional_field("bounds", &UiNode::bounds),
      core::defaulted_field("enabled", &UiNode::enabled, true),
      core::defaulted_field("visible", &UiNode::visible, false),
      core::defaulted_field("editable", &UiNode::editable, false),
      core::defaulted_field("actions", &UiNode::actions),
      // Defaulted rather than optional, so a positional node may stop after `role`.
      core::defaulted_field("parent_id", &UiNode::parent_id));
}

// One run of text the helper recognised in the screen image.
struct OcrBlock {
  std::string text;
  float confidence = 0;
  Rect bounds;
  std::string screenshot_hash;
};
inline auto describe_json(std::type_identity<OcrBlock>) {
  return core::json_record<OcrBlock>(
      "OcrBlock", core::required_field("text", &OcrBlock::text),
      core::required_field("confidence", &OcrBlock::confidence),
      core::required_field("bounds", &OcrBlock::bounds),
      core::defaulted_field("screenshot_hash", &OcrBlock::screenshot_hash, std::string()));
}

struct UiTableCell {
  std::string text;
  std::optional<Rect> bounds;
  std::string node_id;
};
inline auto describe_json(std::type_identity<UiTableCell>) {
  return core::json_record<UiTableCell>("UiTableCell", core::required_field("text", &UiTableCell::text),
                                        core::optional_field("bounds", &UiTableCell::bounds),
                                        core::required_field("node_id", &UiTableCell::node_id));
}

struct UiTableRow {
  std::vector<UiTableCell> cells;
};
inline auto describe_json(std::type_identity<UiTableRow>) {
  return core::json_record<UiTableRow>("UiTableRow", core::required_field("cells", &UiTableRow::cells));
}

// A table or list recognised in the node tree; `id` is the node that forms it.
struct UiTable {
  std::string id;
  std::optional<std::string> name;
  std::vector<std::string> headers;
  bool headers_inferred = false;  // taken from the first row rather than from header cells
  std::vector<UiTableRow> rows;
};
inline auto describe_json(std::type_identity<UiTable>) {
  return core::json_record<UiTable>("UiTable", core::required_field("id", &UiTable::id),
                                    core::optional_field("name", &UiTable::name),
                                    core::required_field("headers", &UiTable::headers),
                                    core::required_field("headers_inferred", &UiTable::headers_inferred),
                                    core::required_field("rows", &UiTable::rows));
}

// The paging controls found among the nodes.
struct PaginationHint {
  std::optional<std::string> next_node_id;
  std::optional<std::string> prev_node_id;
  std::optional<std::string> page_label;
};
inline auto describe_json(std::type_identity<PaginationHint>) {
  return core::json_record<PaginationHint>(
      "PaginationHint", core::optional_field("next_node_id", &PaginationHint::next_node_id),
      core::optional_field("prev_node_id", &PaginationHint::prev_node_id),
      core::optional_field("page_label", &PaginationHint::page_label));
}

// What the model is shown of one observation. It comes back as the `snapshot` of a proposal, where it
// is held against a fresh observation.
struct UiSnapshot {
  std::string snapshot_id;  // first 12 bytes of the screenshot hash, "-", observed_at_ms
  std::uint64_t observed_at_ms = 0;
  std::string application;
  std::optional<std::string> window_title;
  std::string screenshot_hash;
  std::string patient_id;
  std::vector<std::string> verified_identifier_kinds;  // in the order given; an identifier named twice counts once
  std::optional<std::string> section;
  std::optional<std::string> dialog_state;  // never set by the desktop; the web interface may set it
  std::vector<UiNode> nodes;
  std::vector<OcrBlock> ocr_blocks;
  std::vector<UiTable> tables;
  std::optional<PaginationHint> pagination;
};
inline auto describe_json(std::type_identity<UiSnapshot>) {
  using S = UiSnapshot;
  return core::json_record<S>(
      "UiSnapshot", core::required_field("snapshot_id", &S::snapshot_id),
      core::required_field("observed_at_ms", &S::observed_at_ms),
      core::required_field("application", &S::application),
      core::optional_field("window_title", &S::window_title),
      core::required_field("screenshot_hash", &S::screenshot_hash),
      core::required_field("patient_id", &S::patient_id),
      core::required_field("verified_identifier_kinds", &S::verified_identifier_kinds),
      core::optional_field("section", &S::section), core::optional_field("dialog_state", &S::dialog_state),
      core::defaulted_field("nodes", &S::nodes), core::defaulted_field("ocr_blocks", &S::ocr_blocks),
      core::defaulted_field("tables", &S::tables), core::defaulted_field("pagination", &S::pagination));
}

// The foreground window and its focused element, as the helper reports them. Read only.
struct ForegroundContext {
  std::string application;
  std::optional<std::string> window_title;
  std::optional<std::string> focused_role;
  std::optional<std::string> focused_value;
  std::string visible_text;
  // The text of the record's own region of the window (its content without lists, pickers,
  // navigation, the title or what fields hold): identifiers are verified against it alone.
  std::optional<std::string> record_text;
};
inline auto describe_json(std::type_identity<ForegroundContext>) {
  using C = ForegroundContext;
  return core::json_record<C>("ForegroundContext", core::required_field("application", &C::application),
                              core::optional_field("window_title", &C::window_title),
                              core::optional_field("focused_role", &C::focused_role),
                              core::optional_field("focused_value", &C::focused_value),
                              core::required_field("visible_text", &C::visible_text),
                              core::optional_field("record_text", &C::record_text));
}

// The `result` of the helper's "observe", "capture" and "context" replies. Read only.
struct Observation {
  ForegroundContext context;
  std::vector<UiNode> nodes;
  std::string screenshot_hash;
  std::vector<OcrBlock> ocr_blocks;
  // The helper's own value, never looked into: handed back with the next input action. A present null
  // is kept as null.
  core::JsonValue scope;
  // The helper's digest of the record region, handed back with the next input action, which the
  // helper refuses when the record on the screen is no longer the one seen.
  std::optional<std::string> record_hash;
};
inline auto describe_json(std::type_identity<Observation>) {
  return core::json_record<Observation>(
      "Observation", core::required_field("context", &Observation::context),
      core::required_field("nodes", &Observation::nodes),
      core::defaulted_field("screenshot_hash", &Observation::screenshot_hash, std::string()),
      core::defaulted_field("ocr_blocks", &Observation::ocr_blocks),
      core::required_field("scope", &Observation::scope),
      core::optional_field("record_hash", &Observation::record_hash));
}

// An identifier of the patient. `kind` is free text. A received `verified` is never trusted: it must
// be present and boolean, and is recomputed against the observed text before use.
struct ObservedIdentifier {
  std::string kind;
  std::string value;
  bool verified = false;
};
inline auto describe_json(std::type_identity<ObservedIdentifier>) {
  return core::json_record<ObservedIdentifier>(
      "ObservedIdentifier", core::required_field("kind", &ObservedIdentifier::kind),
      core::required_field("value", &ObservedIdentifier::value),
      core::required_field("verified", &ObservedIdentifier::verified));
}

// The identity summary of the last accepted foreground observation, held in the job. Written only.
struct IdentityContext {
  std::string patient_id;
  std::vector<ObservedIdentifier> identifiers;  // with recomputed `verified`
  std::string application;
  std::optional<std::string> window_title;
  std::optional<std::string> section;
  std::string screenshot_hash;
};
inline auto describe_json(std::type_identity<IdentityContext>) {
  using I = IdentityContext;
  return core::json_record<I>("IdentityContext", core::required_field("patient_id", &I::patient_id),
                              core::required_field("identifiers", &I::identifiers),
                              core::required_field("application", &I::application),
                              core::optional_field("window_title", &I::window_title),
                              core::optional_field("section", &I::section),
                              core::required_field("screenshot_hash", &I::screenshot_hash));
}

// Reads the `identifiers` argument: only an array (null and other kinds are refused); empty is valid.
inline std::expected<std::vector<ObservedIdentifier>, core::JsonError> read_identifier_list(
    const core::JsonValue& value) {
  return core::read_json<std::vector<ObservedIdentifier>>(value);
}

}  // namespace quorval::operator_
