// The five record commands of the teach panel: start, status, mark, stop and scrub of a teach
// recording in Chrome.

#include <algorithm>

#include "chrome_extension/bridge_round_trip.h"
#include "chrome_extension/extension_commands.h"
#include "chrome_extension/recording_result.h"
#include "chrome_extension/teach_recording.h"
#include "core/unicode.h"

namespace quorval::chrome_extension {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kConnectionBeingEstablished =
    "A Chrome connection is being established. Wait for it to finish.";
constexpr std::string_view kTaskUsingChrome =
    "A Plavex task is using Chrome. Finish it before teaching a task.";
constexpr std::string_view kAlreadyRecording = "A recording is already running or waiting for review.";
constexpr std::string_view kBadOrigins = "Choose 1–12 exact websites approved in the Quorval extension.";
constexpr std::string_view kBadDuration = "A recording lasts between 1 second and 15 minutes.";
constexpr std::string_view kBadRecordingId = "Invalid recording id";
constexpr std::string_view kExtensionTooOld =
    "The Quorval extension is too old to record a task. Update it and try again.";
constexpr std::string_view kUnsupportedMark = "Unsupported recording mark";
constexpr std::string_view kBadScrub = "Scrub at most 100 texts of up to 500 characters.";
constexpr std::string_view kStopInterruptedByRestart =
    "The recording was interrupted when Chrome restarted the Quorval extension. Nothing was kept.";
constexpr std::string_view kNotCollected =
    "The recording could not be collected from Chrome. Record the task again.";
constexpr std::string_view kStopUnderWay = "The recording is already being stopped.";
constexpr std::string_view kSemanticRecording = "semantic_recording";

constexpr std::size_t kMaxScrubTexts = 100;
constexpr std::size_t kMaxScrubChars = 500;
constexpr int kMaxStopDrains = 64;

core::CommandResult fail(std::string_view sentence) {
  return std::unexpected(std::string(sentence));
}

core::JsonValue base_params(std::string_view recording_id, std::string_view generation) {
  auto params = core::JsonValue::object();
  params.set("generation", generation);
  params.set("recording_id", recording_id);
  return params;
}

core::JsonValue stop_params(std::string_view recording_id, std::string_view generation, bool discard) {
  auto params = base_params(recording_id, generation);
  params.set("discard", discard);
  return params;
}

// The extension took the recording as asked: same id, and it records semantically.
bool start_result_accepted(const core::JsonValue& result, std::string_view recording_id) {
  const auto* id = result.find("recording_id");
  if (!id || !id->is_string() || id->as_string() != recording_id) return false;
  const auto* capabilities = result.find("capabilities");
  if (!capabilities || !capabilities->is_array()) return false;
  const auto& list = capabilities->as_array();
  return std::any_of(list.begin(), list.end(), [](const core::JsonValue& c) {
    return c.is_string() && c.as_string() == kSemanticRecording;
  });
}

bool is_mark_kind(std::string_view kind) {
  return kind == "note" || kind == "pause" || kind == "resume" || kind == "constant_request";
}

// Ends a stop's hold on the slot, when the slot still holds the recording it took: `kept` goes back in
// (a failed collection, to be stopped again with what it gathered); without it the slot empties.
asio::awaitable<void> settle_stopped_recording(ChromeExtensionState& state, const std::string& recording_id,
                                               const std::string& generation,
                                               std::optional<TeachRecording> kept) {
  auto locking = state.recording.lock();
  auto slot = co_await std::move(locking);
  if (!slot->has_value() || (*slot)->recording_id != recording_id || (*slot)->generation != generation ||
      !(*slot)->stopping) {
    co_return;
  }
  if (kept) {
    kept->stopping = false;
    *slot = std::move(*kept);
  } else {
    slot->reset();
  }
}

// Starts the loop that collects the recording's events while the slot holds it: after a start, and
// after a failed stop put it back (else its events would stop and every attach stay refused until the
// user discards).
asio::awaitable<void> start_recording_drain(AppHandle app, ChromeExtensionState& state, const std::string& id,
                                            const std::string& generation) {
  auto state_handle = app->try_state<ChromeExtensionState>();
  auto drain = std::make_shared<DrainTask>();
  if (state_handle && state_handle.get() == &state) {
    drain->handle = app->runtime().spawn(run_recording_drain(id, generation, std::move(state_handle),
                                                             app->runtime().shared_clock(),
                                                             emit_teach_recording(app), drain));
  }
  auto relocking = state.recording.lock();
  auto again = co_await std::move(relocking);
  // A stop may have taken the recording out while the slot was free.
  if (again->has_value() && (*again)->recording_id == id && (*again)->generation == generation &&
      !(*again)->stopping && !(*again)->is_interrupted()) {
    (*again)->stop_drain();
    (*again)->drain_task = drain;
  } else {
    drain->handle.abort();
  }
}

}  // namespace

Task<core::CommandResult> chrome_extension_record_start(AppHandle app, ChromeExtensionState& state,
                                                        Strings origins,
                                                        std::optional<std::uint64_t> max_duration_ms,
                                                        std::optional<std::string> recording_id) {
  // Held until the recording is stored, so no relay can start while the extension is asked to record.
  auto relay = state.relay_connection.try_lock();
  if (!relay) co_return fail(kConnectionBeingEstablished);
  if (const auto& held = **relay; held && held->pump.valid() && !held->pump.is_finished())
    co_return fail(kTaskUsingChrome);

  // Held across "record.start" so two starts cannot overlap.
  auto locking = state.recording.lock();
  auto slot = co_await std::move(locking);
  if (slot->has_value() && !(*slot)->is_interrupted()) co_return fail(kAlreadyRecording);
  if (!check_recording_origins(origins)) co_return fail(kBadOrigins);
  const std::uint64_t duration = max_duration_ms.value_or(kMaxRecordingMs);
  if (duration < kMinRecordingMs || duration > kMaxRecordingMs) co_return fail(kBadDuration);
  std::string id;
  if (recording_id) {
    if (!check_recording_id(*recording_id)) co_return fail(kBadRecordingId);
    id = std::move(*recording_id);
  } else {
    id = new_recording_id();
  }
  const std::string generation = new_request_id();

  core::Clock& clock = app->runtime().clock();
  auto params = base_params(id, generation);
  params.set("max_duration_ms", duration);
  auto origin_list = core::JsonValue::array();
  for (auto& origin : origins) origin_list.push_back(std::move(origin));
  params.set("origins", std::move(origin_list));
  // A start whose answer is lost is undone: the extension must not go on recording while the
  // desktop shows nothing.
  auto starting = send_extension_start(*state.bridge, extension_command("record.start", std::move(params)),
                                       extension_command("record.stop", stop_params(id, generation, true)), clock);
  auto started = parse_extension_reply(co_await std::move(starting));
  if (!started) co_return fail(started.error());
  if (!start_result_accepted(*started, id)) {
    // Undo whatever the extension began; its answer changes nothing here.
    auto undoing =
        send_recording_request(*state.bridge, clock, "record.stop", stop_params(id, generation, true));
    (void)co_await std::move(undoing);
    co_return fail(kExtensionTooOld);
  }

  if (slot->has_value()) (*slot)->stop_drain();  // an interrupted recording's loop has ended
  *slot = new_recording(id, generation, duration, clock.now());
  slot.unlock();
  relay->unlock();

  auto draining = start_recording_drain(app, state, id, generation);
  co_await std::move(draining);
  co_return core::command_value(*started);
}

Task<core::CommandResult> chrome_extension_record_status(AppHandle app, ChromeExtensionState& state) {
  core::Clock& clock = app->runtime().clock();
  auto asking = send_recording_request(*state.bridge, clock, "record.status", core::JsonValue::object());
  auto status = co_await std::move(asking);
  if (!status) co_return fail(status.error());
  core::JsonValue result = std::move(*status);
  {
    auto locking = state.recording.lock();
    auto slot = co_await std::move(locking);
    if (slot->has_value()) {
      // Anything but an object has no place for the desktop's view; it gives way to one.
      if (!result.is_object()) result = core::JsonValue::object();
      result.set("desktop", teach_recording_payload(**slot, clock.now()));
    }
  }
  co_return core::command_value(result);
}

Task<core::CommandResult> chrome_extension_record_mark(AppHandle app, ChromeExtensionState& state,
                                                       std::string kind, std::optional<std::string> text) {
  if (!is_mark_kind(kind)) co_return fail(kUnsupportedMark);
  auto requiring = require_live_recording(state);
  auto ids = co_await std::move(requiring);
  if (!ids) co_return fail(ids.error());

  auto params = base_params(ids->recording_id, ids->generation);
  params.set("kind", kind);
  if (text) params.set("text", std::move(*text));
  auto marking =
      send_recording_request(*state.bridge, app->runtime().clock(), "record.mark", std::move(params));
  auto marked = co_await std::move(marking);
  if (!marked) co_return fail(marked.error());
  {
    auto locking = state.recording.lock();
    auto slot = co_await std::move(locking);
    const auto* new_state = marked->find("state");
    // An answer that arrives after the recording was stopped or replaced changes nothing.
    if (slot->has_value() && (*slot)->recording_id == ids->recording_id &&
        (*slot)->generation == ids->generation && new_state && new_state->is_string()) {
      (*slot)->state = new_state->as_string();
    }
  }
  co_return core::command_value(*marked);
}

Task<core::CommandResult> chrome_extension_record_scrub(AppHandle app, ChromeExtensionState& state,
                                                        Strings texts) {
  if (texts.size() > kMaxScrubTexts || std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
        return core::char_count(t) > kMaxScrubChars;
      })) {
    co_return fail(kBadScrub);
  }
  auto requiring = require_live_recording(state);
  auto ids = co_await std::move(requiring);
  if (!ids) co_return fail(ids.error());

  auto params = base_params(ids->recording_id, ids->generation);
  auto list = core::JsonValue::array();
  for (auto& t : texts) list.push_back(std::move(t));
  params.set("texts", std::move(list));
  auto scrubbing =
      send_recording_request(*state.bridge, app->runtime().clock(), "record.scrub_text", std::move(params));
  auto scrubbed = co_await std::move(scrubbing);
  if (!scrubbed) co_return fail(scrubbed.error());
  co_return core::command_value(*scrubbed);
}

// What a stop did with the recording it holds, and its answer.
struct StopOutcome {
  enum class Slot { empty, keep } slot = Slot::empty;
  core::CommandResult answer;
};

// The exchanges of a stop that keeps what was recorded. A failed exchange keeps the recording for
// another stop; a recording the extension lost is let go.
asio::awaitable<StopOutcome> collect_recording(ChromeExtensionState& state, core::Clock& clock,
                                               TeachRecording& recording) {
  using Slot = StopOutcome::Slot;
  const std::string& id = recording.recording_id;
  const std::string& generation = recording.generation;
  if (!recording.stop_header) {
    auto stopping =
        send_recording_request(*state.bridge, clock, "record.stop", stop_params(id, generation, false));
    auto stopped = co_await std::move(stopping);
    if (!stopped) co_return StopOutcome{Slot::keep, fail(stopped.error())};
    const auto* stop_state = stopped->find("state");
    const auto* header = stopped->find("header");
    if ((stop_state && stop_state->is_string() && stop_state->as_string() == kRecordingInterruptedState) ||
        !header || !header->is_object()) {
      co_return StopOutcome{Slot::empty, fail(kStopInterruptedByRestart)};
    }
    recording.stop_header = *header;
  }
  for (int sent = 0;; ++sent) {
    if (sent == kMaxStopDrains) co_return StopOutcome{Slot::keep, fail(kNotCollected)};
    auto params = base_params(id, generation);
    params.set("after", recording.cursor);
    params.set("max", kDrainBatch);
    auto draining = send_recording_request(*state.bridge, clock, "record.drain", std::move(params));
    auto drained = co_await std::move(draining);
    if (!drained) co_return StopOutcome{Slot::keep, fail(drained.error())};
    parse_record_reply(recording, *drained);
    if (recording.is_interrupted()) {
      co_return StopOutcome{
          Slot::empty,
          fail(recording.message ? *recording.message : std::string(kRecordingInterruptedNothingKept))};
    }
    const auto* done = drained->find("complete");
    if (done && done->is_bool() && done->as_bool()) break;
  }
  auto result = core::JsonValue::object();
  result.set("discarded", false);
  result.set("recording_id", id);
  result.set("trace", build_recording_result(recording, *recording.stop_header));
  co_return StopOutcome{Slot::empty, core::command_value(result)};
}

Task<core::CommandResult> chrome_extension_record_stop(AppHandle app, ChromeExtensionState& state,
                                                       bool discard) {
  // The recording stays in the slot, marked as being stopped, until the stop has succeeded: a failed
  // exchange leaves it there to be stopped again (or discarded), with everything collected so far.
  std::optional<TeachRecording> taken;
  {
    auto locking = state.recording.lock();
    auto slot = co_await std::move(locking);
    if (!slot->has_value()) co_return fail(kNoRecording);
    if ((*slot)->stopping) co_return fail(kStopUnderWay);
    // The stop collects from where the loop got to: the copy keeps its items and cursor.
    (*slot)->stop_drain();
    (*slot)->drain_task.reset();
    (*slot)->stopping = true;
    taken = **slot;
  }
  core::Clock& clock = app->runtime().clock();
  const std::string id = taken->recording_id;
  const std::string generation = taken->generation;

  StopOutcome outcome;
  if (discard || taken->is_interrupted()) {
    // The user let it go, or it is gone already: the slot empties whatever the extension answers.
    auto stopping =
        send_recording_request(*state.bridge, clock, "record.stop", stop_params(id, generation, true));
    auto stopped = co_await std::move(stopping);
    if (taken->is_interrupted()) {
      outcome.answer = fail(taken->message ? *taken->message : std::string(kRecordingInterruptedNothingKept));
    } else if (!stopped) {
      outcome.answer = fail(stopped.error());
    } else {
      auto result = core::JsonValue::object();
      result.set("discarded", true);
      result.set("recording_id", id);
      outcome.answer = core::command_value(result);
    }
  } else {
    auto collecting = collect_recording(state, clock, *taken);
    outcome = co_await std::move(collecting);
  }

  std::optional<TeachRecording> kept;
  if (outcome.slot == StopOutcome::Slot::keep) kept = std::move(taken);
  const bool held_again = kept.has_value();
  auto settling = settle_stopped_recording(state, id, generation, std::move(kept));
  co_await std::move(settling);
  if (held_again) {
    // Held for another stop or a discard: its events keep coming meanwhile.
    auto draining = start_recording_drain(app, state, id, generation);
    co_await std::move(draining);
  }
  if (!outcome.answer) co_return std::move(outcome.answer);

  auto ended = core::JsonValue::object();
  ended.set("state", "ended");
  (void)app->emit(kTeachRecordingEvent, ended);
  co_return std::move(outcome.answer);
}

}  // namespace quorval::chrome_extension
