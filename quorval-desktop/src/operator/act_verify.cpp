#include "operator/act_verify.h"

#include <charconv>
#include <cstdint>
#include <limits>

#include "operator/perception.h"

namespace quorval::operator_ {
namespace {

// An optional sign from `signs`, then one or more ASCII digits and nothing else.
template <class T>
std::optional<T> parse_decimal(std::string_view text, std::string_view signs) {
  bool negative = false;
  if (!text.empty() && signs.find(text.front()) != std::string_view::npos) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  // Parse the magnitude wide, then range-check with the sign, so "-2147483648" is accepted.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if constexpr (std::is_signed_v<T>) {
    const auto max = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    if (negative) {
      if (magnitude > max + 1) return std::nullopt;
      return static_cast<T>(-static_cast<std::int64_t>(magnitude));
    }
    if (magnitude > max) return std::nullopt;
    return static_cast<T>(magnitude);
  } else {
    if (magnitude > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(magnitude);
  }
}

ScreenPoint centre(const Rect& r) {
  return {r.x + r.width / 2, r.y + r.height / 2};
}

bool contains_text(const std::optional<std::string>& field, std::string_view text) {
  return field && field->find(text) != std::string::npos;
}

}  // namespace

std::expected<ScreenPoint, std::string> resolve_target_point(const ModelActionProposal& p,
                                                             const UiSnapshot& snapshot) {
  if (const auto* node = std::get_if<NodeTarget>(&p.target)) {
    const UiNode* n = unique_visible_node(snapshot, node->node_id);
    if (!n || !n->bounds) return std::unexpected(std::string("target node has no actionable bounds"));
    return centre(*n->bounds);
  }
  if (const auto* ocr = std::get_if<OcrTarget>(&p.target)) {
    if (ocr->block_index >= snapshot.ocr_blocks.size())
      return std::unexpected(std::string("OCR target has no actionable bounds"));
    return centre(snapshot.ocr_blocks[ocr->block_index].bounds);
  }
  if (const auto* c = std::get_if<CoordinatesTarget>(&p.target)) return ScreenPoint{c->x, c->y};
  return std::unexpected(std::string("action target cannot resolve to screen coordinates"));
}

std::expected<NativeAction, std::string> to_native_action(const UiSnapshot& snapshot,
                                                          const ModelActionProposal& p) {
  auto click = [&](std::uint8_t count) -> std::expected<NativeAction, std::string> {
    auto point = resolve_target_point(p, snapshot);
    if (!point) return std::unexpected(point.error());
    return NativeAction(ClickAction{point->x, point->y, count});
  };
  switch (p.kind) {
    case ActionKind::click:
    case ActionKind::focus:
    case ActionKind::select:
      return click(1);
    case ActionKind::double_click:
      return click(2);
    case ActionKind::type:
    case ActionKind::replace: {
      if (!p.value) return std::unexpected(std::string("text action has no value"));
      const bool replace = p.kind == ActionKind::replace;
      if (auto point = resolve_target_point(p, snapshot))
        return NativeAction(TypeIntoAction{point->x, point->y, *p.value, replace});
      return NativeAction(TypeAction{*p.value, replace});
    }
    case ActionKind::key:
      if (!p.value) return std::unexpected(std::string("key action has no value"));
      return NativeAction(KeyAction{*p.value});
    case ActionKind::scroll: {
      if (!p.value) return NativeAction(ScrollAction{-600});
      auto amount = parse_decimal<std::int32_t>(*p.value, "+-");
      if (!amount) return std::unexpected(std::string("scroll amount is invalid"));
      return NativeAction(ScrollAction{*amount});
    }
    case ActionKind::navigate_back:
      return NativeAction(KeyAction{"navigate_back"});
    case ActionKind::wait: {
      if (!p.value) return NativeAction(WaitAction{500});
      auto ms = parse_decimal<std::uint64_t>(*p.value, "+");
      if (!ms) return std::unexpected(std::string("wait duration is invalid"));
      return NativeAction(WaitAction{*ms});
    }
    case ActionKind::dismiss:
      return NativeAction(KeyAction{"escape"});
    case ActionKind::confirm:
      return NativeAction(KeyAction{"enter"});
    case ActionKind::finish:
      return NativeAction(FinishAction{});
  }
  return std::unexpected(std::string("Invalid native action"));
}

bool transition_observed(const UiSnapshot& before, const UiSnapshot& after, const ExpectedTransition& e) {
  if (after.patient_id != before.patient_id) return false;
  if (distinct_identifier_kinds(after.verified_identifier_kinds) < 2) return false;
  if (e.must_change_screen && after.screenshot_hash == before.screenshot_hash) return false;
  if (e.expected_section && (!after.section || *after.section != *e.expected_section)) return false;
  if (e.expected_text) {
    const auto& text = *e.expected_text;
    bool found = false;
    for (const auto& n : after.nodes)
      if (contains_text(n.name, text) || contains_text(n.value, text)) {
        found = true;
        break;
      }
    if (!found)
      for (const auto& b : after.ocr_blocks)
        if (b.text.find(text) != std::string::npos) {
          found = true;
          break;
        }
    if (!found) return false;
  }
  return true;
}

StepRecord run_and_verify_action(const platform::NativeHelper& helper, const core::Clock& clock,
                                 const ObservationParams& params, const OperatorGoal& goal,
                                 const UiSnapshot& snapshot, const ModelActionProposal& proposal,
                                 const TraversalProgress& progress) {
  StepRecord record;
  record.before_hash = snapshot.screenshot_hash;
  record.decision = check_proposal_policy(goal, snapshot, proposal, progress);
  if (!record.decision.allowed) {
    record.failure = std::string(kPolicyBlocked);
    return record;
  }
  auto action = to_native_action(snapshot, proposal);
  if (!action) {
    record.decision = PolicyDecision{false, action.error()};
    record.failure = action.error();
    return record;
  }
  record.action = *action;
  std::vector<std::string> identifier_values;
  for (const auto& identifier : params.identifiers) identifier_values.push_back(identifier.value);
  if (auto sent = helper.send_native_action(*action, identifier_values); !sent) {
    record.failure = sent.error();
    return record;
  }
  auto after = build_ui_snapshot(helper, clock, params.patient_id, params.identifiers, params.section);
  if (!after) {
    record.failure = after.error();
    return record;
  }
  record.transition_verified = transition_observed(snapshot, *after, proposal.expected_transition);
  record.after_snapshot = std::move(*after);
  if (!record.transition_verified) record.failure = std::string(kPostconditionMissing);
  return record;
}

}  // namespace quorval::operator_
