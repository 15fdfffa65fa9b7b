#pragma once

// The one teach recording that the program holds, kept in the recording slot of the extension state,
// and the pieces the record commands are built from: the request to the extension and the reading of
// its reply, the checks, the item store, the drain loop and the "teach-recording" event.
//
// The recording slot (`ChromeExtensionState::recording`) is an asynchronous lock of its own; the
// record commands and the drain loop take it only for short reads and writes, never across a
// request to the extension, except the start, which holds it across "record.start" so two starts
// cannot overlap. Lock order: the relay connection lock, then the recording slot.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/clock.h"
#include "core/json_value.h"
#include "core/runtime.h"
#include "shell/app.h"

namespace quorval::chrome_extension {

class ChromeExtensionState;
struct ExtensionBridgeState;

inline constexpr std::string_view kTeachRecordingEvent = "teach-recording";
inline constexpr std::string_view kRecordingInterruptedState = "interrupted";

inline constexpr std::string_view kExtensionRefusedRecording =
    "The Quorval extension refused the recording request";
inline constexpr std::string_view kNoRecording = "No task is being recorded";
inline constexpr std::string_view kRecordingInterruptedNothingKept =
    "The recording was interrupted. Nothing was kept.";
inline constexpr std::string_view kExtensionRestartedWhileRecording =
    "Chrome restarted the Quorval extension while recording. Nothing was kept.";

inline constexpr std::uint64_t kMinRecordingMs = 1'000;
inline constexpr std::uint64_t kMaxRecordingMs = 900'000;
// "warning" is raised when this much or less remains.
inline constexpr std::uint64_t kRecordingWarningMs = 300'000;
inline constexpr std::size_t kMaxStoredItemBytes = 1'900'000;
inline constexpr std::size_t kMaxStoredEvents = 600;
inline constexpr std::size_t kMaxItemIdentityBytes = 16;
inline constexpr std::size_t kMaxInterruptionMessageChars = 300;
inline constexpr std::uint64_t kDrainBatch = 200;
// Drain failures in a row that the loop tolerates; the next one interrupts the recording.
inline constexpr std::uint32_t kToleratedDrainFailures = 2;
inline constexpr auto kDrainInterval = std::chrono::seconds(1);

// One recorded item as the desktop keeps it.
struct StoredItem {
  core::JsonValue data;
  std::uint64_t order = 0;  // arrival order; a replacement keeps the place of the item it replaced
  std::size_t size = 0;     // bytes of `data` as compact JSON
};

// Keyed by (kind, identity); std::string compares byte by byte, so within one kind the identities
// are in byte order, a prefix first.
using ItemStore = std::map<std::pair<std::string, std::string>, StoredItem>;

struct DrainTask {
  core::TaskHandle<void> handle;
};

struct TeachRecording {
  std::string recording_id;
  // A request id made for each start attempt; every record command of the recording carries it.
  std::string generation;
  // "recording" at creation, then the extension's state, or "interrupted".
  std::string state = "recording";
  std::optional<std::string> reason;
  // Why the recording was interrupted, at most 300 characters.
  std::optional<std::string> message;

  core::MonoTime started{};
  // Set once the extension reports the recording "stopped" with its elapsed time.
  std::optional<std::uint64_t> frozen_elapsed_ms;
  std::uint64_t max_duration_ms = kMaxRecordingMs;

  ItemStore items;
  std::size_t event_count = 0;
  std::size_t stored_size = 0;
  std::uint64_t local_dropped = 0;
  std::uint64_t order_counter = 0;

  // The extension's drain position and its own count of dropped items.
  std::uint64_t cursor = 0;
  std::uint64_t extension_dropped = 0;

  // The drain loop's handle, owned by the loop itself: a task handle must not outlive the runtime,
  // and the recording slot may (it lives in a state object). Expired once the loop has ended.
  std::weak_ptr<DrainTask> drain_task;
  std::uint32_t failed_drains = 0;

  // A stop is collecting this recording; it stays in the slot until the stop has succeeded.
  bool stopping = false;
  // The header of an accepted "record.stop": a stop tried again only collects what is left.
  std::optional<core::JsonValue> stop_header;

  bool is_interrupted() const { return state == kRecordingInterruptedState; }
  // Cancels the drain loop, if it still runs.
  void stop_drain() const {
    if (auto task = drain_task.lock()) task->handle.abort();
  }
};

// A recording as a successful start stores it: state "recording", started `now`, nothing stored.
TeachRecording new_recording(std::string recording_id, std::string generation, std::uint64_t max_duration_ms,
                             core::MonoTime now);

// A recording is held that is not interrupted: no relay connects and the bridge stays as it is.
boost::asio::awaitable<bool> is_recording_active(ChromeExtensionState& state);

struct RecordingIds {
  std::string recording_id;
  std::string generation;
};

// The ids of the held recording for a request that needs it live: "No task is being recorded" when
// the slot is empty; for an interrupted recording its message, or "The recording was interrupted.
// Nothing was kept." The slot's lock is released before this returns.
boost::asio::awaitable<std::expected<RecordingIds, std::string>> require_live_recording(
    ChromeExtensionState& state);

// The reply of a record command read as the record commands need it: a failed exchange keeps its
// sentence; a non-null "error" gives its "message" (or a fixed sentence when that is no text) with
// every leading "Error: " removed; otherwise the "result" (null when absent).
std::expected<core::JsonValue, std::string> parse_extension_reply(
    const std::expected<core::JsonValue, std::string>& reply);

// {"id", "method", "params"} through the bridge (35 s), read with parse_extension_reply.
boost::asio::awaitable<std::expected<core::JsonValue, std::string>> send_recording_request(
    ExtensionBridgeState& bridge, core::Clock& clock, std::string_view method, core::JsonValue params);

// 1 to 12 exact http or https origins, the rule of the website scope.
bool check_recording_origins(const std::vector<std::string>& origins);
// 8 to 64 bytes of A-Z, a-z, 0-9, "-" and "_".
bool check_recording_id(std::string_view recording_id);
// The first 24 characters of a request id.
std::string recording_id_prefix(std::string_view request_id);
// "rec_" followed by the prefix of a new request id.
std::string new_recording_id();

// The data of the stored items of `kind`: events by identity (byte order), every other kind in
// arrival order.
core::JsonValue collect_recorded_kind(const ItemStore& items, std::string_view kind);

// Applies a "record.drain" or "record.stop" result: state, reason, frozen elapsed time, the
// extension's dropped count, then (unless the extension reports the recording interrupted, which
// interrupts it here) the cursor and the items.
void parse_record_reply(TeachRecording& recording, const core::JsonValue& result);

// The recording has lost its items: state "interrupted", `message` the first 300 characters of
// `reason`, the store and its counts emptied.
void mark_recording_interrupted(TeachRecording& recording, std::string_view reason);

// The payload of "teach-recording" for the recording at `now`.
core::JsonValue teach_recording_payload(const TeachRecording& recording, core::MonoTime now);

// Emits "teach-recording" with a payload to every page; emit errors are ignored.
using TeachRecordingEmitter = std::function<void(const core::JsonValue& payload)>;
// Holds the app weakly: a drain loop never keeps the program alive.
TeachRecordingEmitter emit_teach_recording(const shell::AppHandle& app);

// Once a second until its recording leaves the slot, is replaced or is interrupted: drains the
// extension's new items into the slot's recording and emits its status. The third failed drain in a
// row interrupts the recording with that drain's sentence. `own_task` is held until the loop ends.
boost::asio::awaitable<void> run_recording_drain(std::string recording_id, std::string generation,
                                                 std::shared_ptr<ChromeExtensionState> state,
                                                 std::shared_ptr<core::Clock> clock,
                                                 TeachRecordingEmitter emit,
                                                 std::shared_ptr<DrainTask> own_task = nullptr);

}  // namespace quorval::chrome_extension
