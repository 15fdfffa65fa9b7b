#pragma once

// The road to the native helper program `quorval-native`: one helper process per request, one compact
// JSON request (keys sorted, `version` 1) on its standard input, one JSON reply {ok, result, error} on
// its standard output. Every operation blocks the calling thread until the helper answers, the request
// is stopped or its time-out passes: call them from threads that may block. Every failure is one
// sentence for the user, and no helper process outlives the call that started it.
//
// Per-thread observation state: each thread has its own scope, observed nodes and observed focused
// value, refilled by every successful observation on that thread and consumed by the next input
// action. Callers observe and act in one sequence on one thread, without suspending in between, so
// that an action uses the scope of the observation it was decided on.
//
// A NativeHelper is a small value, fixed after construction and safe to share between threads; it
// holds no lock. The input controls it watches belong to the operator state and must outlive it.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_value.h"
#include "operator/native_action.h"
#include "operator/operator_state.h"
#include "operator/records_observation.h"

namespace quorval::operator_::platform {

inline constexpr std::string_view kHelperFileName = "quorval-native";
inline constexpr std::size_t kMaxRequestBytes = 256000;
inline constexpr std::size_t kMaxReplyBytes = 4194304;
inline constexpr std::chrono::seconds kCommandTimeout{20};
inline constexpr std::chrono::seconds kDocumentTimeout{180};
inline constexpr std::chrono::milliseconds kPollInterval{20};
inline constexpr std::chrono::milliseconds kMaxWait{5000};

// The sentences of the transport, byte for byte.
namespace sentence {
inline constexpr std::string_view kAppPathUnavailable = "Application path unavailable";
inline constexpr std::string_view kAppDirUnavailable = "Application directory unavailable";
inline constexpr std::string_view kHelperMissing =
    "The bundled native helper is missing. Rebuild or reinstall Quorval.";
// Followed by why, and a full stop.
inline constexpr std::string_view kHelperUntrusted = "The bundled native helper is not safe to run: ";
inline constexpr std::string_view kInputPaused =
    "Native input is paused. Resume the operator before sending input.";
inline constexpr std::string_view kInvalidRequest = "Invalid native request";
inline constexpr std::string_view kRequestTooLarge = "Native request exceeds the transport limit";
inline constexpr std::string_view kStartFailed = "Could not start the bundled native helper";
inline constexpr std::string_view kInputUnavailable = "Native input unavailable";
inline constexpr std::string_view kOutputUnavailable = "Native output unavailable";
inline constexpr std::string_view kReaderFailed = "Native reader failed";
inline constexpr std::string_view kOutputFailed = "Native output failed";
inline constexpr std::string_view kCancelled = "The native operation was cancelled.";
inline constexpr std::string_view kInputStopped =
    "Native input was stopped. Inspect the current field before resuming; partial input may have taken "
    "effect.";
inline constexpr std::string_view kTimedOut =
    "Native operation timed out. Its outcome may be uncertain; observe before retrying.";
inline constexpr std::string_view kReplyTooLarge = "Native observation exceeds the transport limit";
inline constexpr std::string_view kInvalidResponse = "Invalid native helper response";
inline constexpr std::string_view kOperationFailed = "Native operation failed";
inline constexpr std::string_view kInvalidObservation = "Invalid native observation";
inline constexpr std::string_view kWindowChanged =
    "The foreground window changed during capture. Observe again.";
inline constexpr std::string_view kObserveFirst = "Observe the native window before sending input";
inline constexpr std::string_view kInvalidAction = "Invalid native action";
inline constexpr std::string_view kNoFocusedValue = "The focused editor has no observed value";
inline constexpr std::string_view kAmbiguousEditor =
    "The target editor is ambiguous or has no observed value. Observe again.";
inline constexpr std::string_view kUnsupportedDocument = "Unsupported document operation";
}  // namespace sentence

// Set by a document read task to stop its request; read at every poll. Empty: nothing cancels.
using CancelFlag = std::function<bool()>;

struct NativeHelperOptions {
  // The folder the helper is looked for in; default: the folder of the running executable.
  std::optional<std::filesystem::path> helper_dir;
  // Multiplies every time-out and the longest wait action: tests run a 20 s time-out in 200 ms.
  double time_scale = 1.0;
  // Set in the helper's environment on top of ours (a stand-in's scenario, for instance).
  std::vector<std::pair<std::string, std::string>> env;
};

class NativeHelper {
 public:
  // `input`: the operator's pause flag and stop epoch, watched by input requests. Without controls
  // (the device worker's probe and document reads send no input) input is never paused.
  explicit NativeHelper(const NativeInputControls* input = nullptr, NativeHelperOptions options = {});

  // The helper beside the executable: it must be a regular file there.
  std::expected<std::filesystem::path, std::string> helper_path() const;

  // The single road to the helper. `request` must be a JSON object; its `version` is set to 1. Gives
  // the reply's `result` (null when absent) or a sentence. `timeout` is scaled by the options.
  std::expected<core::JsonValue, std::string> run_helper_request(core::JsonValue request,
                                                                 const std::filesystem::path& program,
                                                                 std::chrono::seconds timeout,
                                                                 const CancelFlag& cancel = {}) const;

  // helper_path, then run_helper_request with the 20 s time-out and no cancel flag.
  std::expected<core::JsonValue, std::string> helper_command(core::JsonValue request) const;
  // The "capabilities" result, unchanged.
  std::expected<core::JsonValue, std::string> helper_capabilities() const;

  // An "observe", "capture" or "context" request read as an Observation; keeps this thread's state.
  std::expected<Observation, std::string> native_observe_request(std::string_view operation) const;
  // The screenshot hash of a "capture"; refuses when the scope or the record region moved since this
  // thread's last observation.
  std::expected<std::string, std::string> capture_native() const;
  std::expected<ForegroundContext, std::string> native_context() const;

  // One input action with this thread's scope and record digest (consumed), and the values of the
  // patient identifiers the operator verified on that observation: the helper acts only while the
  // record region it sees now is the one observed and shows two of them. wait sleeps (at most 5 s)
  // and finish does nothing; neither reaches the helper nor touches the scope.
  std::expected<void, std::string> send_native_action(const NativeAction& action,
                                                      const std::vector<std::string>& patient_identifiers) const;
  // A type action: value = text, replace = false.
  std::expected<void, std::string> native_write_text(std::string text,
                                                     const std::vector<std::string>& patient_identifiers) const;

  // An "ocr_file" or "pdf_text" request ({operation, path, max_chars, ocr_fallback}) with the 180 s
  // time-out, stopped by `cancel`.
  std::expected<core::JsonValue, std::string> run_document_operation(core::JsonValue request,
                                                                     const CancelFlag& cancel) const;

  const NativeHelperOptions& options() const { return options_; }

 private:
  std::chrono::milliseconds scaled(std::chrono::milliseconds d) const;

  const NativeInputControls* input_;
  NativeHelperOptions options_;
};

// What the calling thread's last successful observation left behind, for diagnostics and tests.
struct ObservationCells {
  std::optional<core::JsonValue> native_scope;  // present and null is not the same as absent
  std::vector<UiNode> observed_nodes;
  std::optional<std::string> observed_focused_value;
  std::optional<std::string> record_hash;
};
const ObservationCells& this_thread_observation();
// Empties the calling thread's cells (a thread handed to other work).
void reset_this_thread_observation();

}  // namespace quorval::operator_::platform
