#include "operator/platform/helper.h"

#include <cmath>
#include <cstdint>
#include <system_error>
#include <thread>
#include <type_traits>
#include <variant>

#include "core/json_record.h"
#include "core/json_writer.h"
#include "core/logging.h"
#include "core/process.h"
#include "core/trusted_program.h"

namespace quorval::operator_::platform {

namespace {

using core::JsonValue;

const auto& log() {
  static const auto logger = core::logger("quorval_desktop_lib::operator::platform::helper");
  return logger;
}

std::unexpected<std::string> fail(std::string_view sentence) {
  return std::unexpected(std::string(sentence));
}

thread_local ObservationCells t_cells;

const NativeInputControls& never_paused() {
  static const NativeInputControls controls;
  return controls;
}

enum class StopReason { none, cancelled, input_stopped };

bool contains(const Rect& r, double x, double y) {
  return x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height;
}

}  // namespace

const ObservationCells& this_thread_observation() {
  return t_cells;
}

void reset_this_thread_observation() {
  t_cells = ObservationCells{};
}

NativeHelper::NativeHelper(const NativeInputControls* input, NativeHelperOptions options)
    : input_(input), options_(std::move(options)) {}

std::chrono::milliseconds NativeHelper::scaled(std::chrono::milliseconds d) const {
  const double ms = static_cast<double>(d.count()) * options_.time_scale;
  if (!(ms > 0)) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(ms)));
}

std::expected<std::filesystem::path, std::string> NativeHelper::helper_path() const {
  std::filesystem::path dir;
  if (options_.helper_dir) {
    dir = *options_.helper_dir;
  } else {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return fail(sentence::kAppPathUnavailable);
    if (!exe.has_parent_path()) return fail(sentence::kAppDirUnavailable);
    dir = exe.parent_path();
  }
  // A folder of that name, or a link to nothing, is no helper; one that another user could change or
  // swap is never run as this user.
  auto program = core::check_trusted_path(dir / kHelperFileName, core::TrustedKind::program);
  if (program) return *program;
  if (program.error().kind == core::UntrustedPath::Kind::missing) return fail(sentence::kHelperMissing);
  return std::unexpected(std::string(sentence::kHelperUntrusted) + program.error().reason + ".");
}

std::expected<JsonValue, std::string> NativeHelper::run_helper_request(JsonValue request,
                                                                       const std::filesystem::path& program,
                                                                       std::chrono::seconds timeout,
                                                                       const CancelFlag& cancel) const {
  const NativeInputControls& input = input_ ? *input_ : never_paused();
  // The epoch is read before the pause flag: a stop landing in between is then still seen by the loop.
  const std::uint64_t epoch = input.epoch();
  const JsonValue* operation = request.find("operation");
  const bool is_input = operation && operation->is_string() && operation->as_string() == "act";
  if (is_input && input.paused()) return fail(sentence::kInputPaused);

  if (!request.is_object()) return fail(sentence::kInvalidRequest);
  request = std::move(request).canonical();
  request.set("version", 1);
  auto text = core::write_json(request);
  if (!text) return fail(sentence::kInvalidRequest);
  if (text->size() > kMaxRequestBytes) return fail(sentence::kRequestTooLarge);

  StopReason stop = StopReason::none;
  core::ProcessOptions po;
  po.program = program;
  po.env = options_.env;
  po.input_mode = core::InputMode::data;
  po.input = std::move(*text);
  po.stdout_mode = core::OutputMode::capture;
  // One byte past the limit is read, so an oversized reply is told apart without holding more of it.
  po.stdout_limit = kMaxReplyBytes;
  po.stderr_mode = core::OutputMode::discard;
  po.timeout = scaled(std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
  po.poll_interval = kPollInterval;
  po.should_stop = [&] {
    if (cancel && cancel()) {
      stop = StopReason::cancelled;
      return true;
    }
    if (is_input && (input.paused() || input.epoch() != epoch)) {
      stop = StopReason::input_stopped;
      return true;
    }
    return false;
  };

  // run_process kills and reaps the helper on every way out, and after the helper ends reads its
  // output only for a bounded while, so a descendant holding the pipe cannot hang the request.
  auto ran = core::run_process(po);
  if (!ran) {
    log()->warn("native helper request failed: {}", ran.error().message);
    switch (ran.error().kind) {
      case core::ProcessError::Kind::start_failed:
        return fail(sentence::kStartFailed);
      case core::ProcessError::Kind::wait_failed:
        return fail(sentence::kTimedOut);
      case core::ProcessError::Kind::io_failed:
        return fail(sentence::kOutputFailed);
    }
    return fail(sentence::kOutputFailed);
  }
  switch (stop) {
    case StopReason::cancelled:
      return fail(sentence::kCancelled);
    case StopReason::input_stopped:
      return fail(sentence::kInputStopped);
    case StopReason::none:
      break;
  }
  if (ran->end == core::ProcessEnd::timed_out) return fail(sentence::kTimedOut);
  if (ran->out_overflow) return fail(sentence::kReplyTooLarge);

  // Only the reply decides; the exit status is never looked at.
  auto reply = core::parse_json(ran->out);
  if (!reply) return fail(sentence::kInvalidResponse);
  const JsonValue* ok = reply->find("ok");
  if (ok && ok->is_bool() && ok->as_bool()) {
    const JsonValue* result = reply->find("result");
    return result ? *result : JsonValue();
  }
  const JsonValue* error = reply->find("error");
  if (error && error->is_string()) return std::unexpected(error->as_string());
  return fail(sentence::kOperationFailed);
}

std::expected<JsonValue, std::string> NativeHelper::helper_command(JsonValue request) const {
  auto program = helper_path();
  if (!program) return std::unexpected(std::move(program.error()));
  return run_helper_request(std::move(request), *program, kCommandTimeout);
}

std::expected<JsonValue, std::string> NativeHelper::helper_capabilities() const {
  JsonValue request = JsonValue::object();
  request.set("operation", "capabilities");
  return helper_command(std::move(request));
}

std::expected<Observation, std::string> NativeHelper::native_observe_request(
    std::string_view operation) const {
  // A failed observation must leave no scope behind for an action to use.
  t_cells.native_scope.reset();
  t_cells.record_hash.reset();
  JsonValue request = JsonValue::object();
  request.set("operation", operation);
  auto result = helper_command(std::move(request));
  if (!result) return std::unexpected(std::move(result.error()));
  auto observation = core::read_json<Observation>(*result);
  if (!observation) return fail(sentence::kInvalidObservation);
  t_cells.native_scope = observation->scope;
  t_cells.observed_nodes = observation->nodes;
  t_cells.observed_focused_value = observation->context.focused_value;
  t_cells.record_hash = observation->record_hash;
  return std::move(*observation);
}

std::expected<std::string, std::string> NativeHelper::capture_native() const {
  const std::optional<JsonValue> before = t_cells.native_scope;
  const std::optional<std::string> record_before = t_cells.record_hash;
  auto observation = native_observe_request("capture");
  if (!observation) return std::unexpected(std::move(observation.error()));
  // What was verified on the look before must still be what the capture shows.
  if ((before && !(*before == observation->scope)) || (before && record_before != observation->record_hash)) {
    t_cells.native_scope.reset();
    t_cells.record_hash.reset();
    return fail(sentence::kWindowChanged);
  }
  return std::move(observation->screenshot_hash);
}

std::expected<ForegroundContext, std::string> NativeHelper::native_context() const {
  auto observation = native_observe_request("context");
  if (!observation) return std::unexpected(std::move(observation.error()));
  return std::move(observation->context);
}

std::expected<void, std::string> NativeHelper::send_native_action(
    const NativeAction& action, const std::vector<std::string>& patient_identifiers) const {
  if (const auto* wait = std::get_if<WaitAction>(&action)) {
    const auto ms = std::min<std::uint64_t>(wait->milliseconds, static_cast<std::uint64_t>(kMaxWait.count()));
    std::this_thread::sleep_for(scaled(std::chrono::milliseconds(ms)));
    return {};
  }
  if (std::holds_alternative<FinishAction>(action)) return {};

  // Consumed even when a later step fails: every input action needs an observation of its own.
  std::optional<JsonValue> scope = std::exchange(t_cells.native_scope, std::nullopt);
  std::optional<std::string> record_hash = std::exchange(t_cells.record_hash, std::nullopt);
  if (!scope) return fail(sentence::kObserveFirst);

  auto object = core::to_json_value(action);
  if (!object || !object->is_object()) return fail(sentence::kInvalidAction);
  const JsonValue* tag = object->find("type");
  JsonValue kind = tag ? *tag : JsonValue();
  object->set("kind", std::move(kind));
  object->set("type", nullptr);

  if (std::holds_alternative<TypeAction>(action)) {
    if (!t_cells.observed_focused_value) return fail(sentence::kNoFocusedValue);
    object->set("expected_value", *t_cells.observed_focused_value);
  } else if (const auto* type_into = std::get_if<TypeIntoAction>(&action)) {
    const UiNode* target = nullptr;
    std::size_t matches = 0;
    for (const auto& node : t_cells.observed_nodes) {
      if (!node.editable || !node.visible || !node.bounds || !node.value) continue;
      if (!contains(*node.bounds, type_into->x, type_into->y)) continue;
      target = &node;
      ++matches;
    }
    if (matches != 1) return fail(sentence::kAmbiguousEditor);
    object->set("expected_value", *target->value);
  }

  JsonValue request = JsonValue::object();
  request.set("operation", "act");
  request.set("scope", std::move(*scope));
  request.set("action", std::move(*object));
  JsonValue record = JsonValue::object();
  record.set("hash", record_hash ? JsonValue(*record_hash) : JsonValue());
  JsonValue identifiers = JsonValue::array();
  for (const auto& value : patient_identifiers) identifiers.push_back(JsonValue(value));
  record.set("identifiers", std::move(identifiers));
  request.set("record", std::move(record));
  auto result = helper_command(std::move(request));
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

std::expected<void, std::string> NativeHelper::native_write_text(
    std::string text, const std::vector<std::string>& patient_identifiers) const {
  return send_native_action(NativeAction{TypeAction{.value = std::move(text), .replace = false}},
                            patient_identifiers);
}

std::expected<JsonValue, std::string> NativeHelper::run_document_operation(JsonValue request,
                                                                           const CancelFlag& cancel) const {
  const JsonValue* operation = request.find("operation");
  const bool supported = operation && operation->is_string() &&
                         (operation->as_string() == "ocr_file" || operation->as_string() == "pdf_text");
  if (!supported) return fail(sentence::kUnsupportedDocument);
  auto program = helper_path();
  if (!program) return std::unexpected(std::move(program.error()));
  return run_helper_request(std::move(request), *program, kDocumentTimeout, cancel);
}

}  // namespace quorval::operator_::platform
