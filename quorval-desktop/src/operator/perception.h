#pragma once

// Perception: what the operator makes of one observation of the foreground application. It keeps no
// state: `observe_native` and `build_ui_snapshot` each send one "observe" request (which records the
// helper's scope, nodes and focused value for the calling thread, see platform/helper.h) and compute
// their answer; everything else is a pure computation.
//
// Identifiers are verified by tokens: a text is lower-cased with Unicode's full mapping and cut at
// every character that is neither Alphabetic nor a number (Nd, Nl, No); an identifier is visible when
// its tokens occur as a contiguous run among the text's tokens.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/identifier_match.h"
#include "operator/platform/helper.h"
#include "operator/records_observation.h"

namespace quorval::operator_ {

inline constexpr std::string_view kInvalidCaptureHash = "Invalid native capture hash";

// The plain text view of the foreground, for the device worker's screen read. Never written as JSON.
struct ForegroundText {
  std::string application;
  std::optional<std::string> window_title;
  std::string visible_text;  // the helper's visible text, then " " and each OCR block's text
  std::string screenshot_hash;
};

std::vector<std::string> text_tokens(std::string_view text);

inline constexpr std::size_t kMinIdentifierChars = core::kMinIdentifierChars;

// One result per identifier, in order, with `verified` recomputed against the text of the context's
// record region alone (the window's lists, pickers and navigation, its title and what fields hold play
// no part, nor OCR text). Only an identifier of at least `kMinIdentifierChars` whose
// value differs (as tokens) from every earlier verified one verifies: one value on the screen is one
// identifier whatever the kinds it is named under.
std::vector<ObservedIdentifier> verify_identifiers(const ForegroundContext& context,
                                                   const std::vector<ObservedIdentifier>& identifiers);

// How many different kinds a snapshot's `verified_identifier_kinds` holds: two identifiers of one kind
// (two record numbers) are not two ways of knowing the patient.
std::size_t distinct_identifier_kinds(const std::vector<std::string>& kinds);

// White space trimmed, ASCII lower-cased, then a leading "controltype." and a leading "ax" dropped.
std::string normalize_role(std::string_view role);

// The trimmed value when it is not blank, else the trimmed name, else "".
std::string cell_text(const UiNode& node);

std::vector<UiTable> extract_tables(const std::vector<UiNode>& nodes);
std::optional<PaginationHint> detect_pagination(const std::vector<UiNode>& nodes);

// The snapshot id: the hash's first 12 bytes (which must end on a character boundary), "-", and the
// milliseconds; "Invalid native capture hash" otherwise.
std::expected<std::string, std::string> snapshot_id_for(std::string_view screenshot_hash,
                                                        std::uint64_t observed_at_ms);

// Whole milliseconds since the Unix epoch; 0 before it.
std::uint64_t unix_millis(core::WallTime t);

// The snapshot of one observation, as built by `build_ui_snapshot`; split out so that it can be
// computed from a given observation.
std::expected<UiSnapshot, std::string> snapshot_from_observation(
    const Observation& observation, std::string patient_id,
    const std::vector<ObservedIdentifier>& identifiers, std::optional<std::string> section,
    std::uint64_t observed_at_ms);

// One "observe" request; its error sentence unchanged on failure.
std::expected<ForegroundText, std::string> observe_native(const platform::NativeHelper& helper);

// One "observe" request turned into a snapshot for the approved patient; the time is taken from
// `clock` after the helper replied.
std::expected<UiSnapshot, std::string> build_ui_snapshot(const platform::NativeHelper& helper,
                                                         const core::Clock& clock, std::string patient_id,
                                                         const std::vector<ObservedIdentifier>& identifiers,
                                                         std::optional<std::string> section);

}  // namespace quorval::operator_
