#pragma once

// What the web interface and the tray see of the device worker: the status snapshot
// ("worker://status", also the answer of the worker commands) and the worker events
// ("worker://event"), with their JSON forms. Plain values; the worker builds them under its lock.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "worker/link_types.h"
#include "worker/worker_settings.h"

namespace quorval::worker {

enum class ConnectionState : std::uint8_t {
  signed_out = 0,
  connecting = 1,
  online = 2,
  offline = 3,
  paused = 4
};
std::string_view connection_state_word(ConnectionState state) noexcept;

// The seven flags of the capability probe, in order.
struct ProbeResult {
  bool extension_found = false;
  bool extension_connected = false;
  bool extension_recording = false;
  bool helper_accessibility = false;
  bool helper_screen_capture = false;
  bool helper_document_ocr = false;
  bool operator_ready = false;
  friend bool operator==(const ProbeResult&, const ProbeResult&) = default;
};

inline constexpr std::string_view kCapBrowserExtension = "browser.extension";
inline constexpr std::string_view kCapDesktopOperator = "desktop.operator";
inline constexpr std::string_view kCapDesktopScreenRead = "desktop.screen_read";
inline constexpr std::string_view kCapDocumentOcr = "document.ocr";

// The capability words for a probe, sorted ascending.
std::vector<std::string> capability_list(const ProbeResult& probe, bool ledger_ready, bool has_folder_grant);

struct RunningTask {
  std::string task_id;
  std::string kind;  // a task kind word, or "browser" for a relay session
  std::optional<std::string> bot_name;
  std::string started_at;
  friend bool operator==(const RunningTask&, const RunningTask&) = default;
};

struct FolderGrant {
  std::string id;
  std::string name;
  friend bool operator==(const FolderGrant&, const FolderGrant&) = default;
};

struct WorkerStatus {
  ConnectionState state = ConnectionState::signed_out;
  std::optional<std::string> device_id;
  std::optional<std::string> user_id;
  std::optional<std::string> base_url;
  std::optional<Transport> transport;
  bool paused = false;
  std::vector<RunningTask> running;
  std::uint64_t queue = 0;
  std::vector<std::string> capabilities;
  std::string extension = "needs_chrome";
  std::optional<std::string> last_error;
  Preferences preferences;
  std::vector<FolderGrant> folder_grants;
  friend bool operator==(const WorkerStatus&, const WorkerStatus&) = default;
};

// "recording", else "connected"/"unsupported" when the extension was found, else "needs_chrome".
std::string extension_word(const ProbeResult& probe);

std::expected<std::string, std::string> status_json(const WorkerStatus& status);

namespace event {
struct TaskStarted {
  std::string task_id;
  std::string task_kind;
  std::optional<std::string> bot_name;
  friend bool operator==(const TaskStarted&, const TaskStarted&) = default;
};
struct TaskFinished {
  std::string task_id;
  std::string task_kind;
  std::optional<std::string> bot_name;
  std::string outcome;  // a task outcome word ("completed", "failed", "uncertain", a stop reason ...)
  // What became of the outcome report, when one was made: "delivered" (the service took it), "kept"
  // (in the outbox, to be sent), "refused" (the service will not take it; its own word stands).
  std::optional<std::string> report = std::nullopt;
  friend bool operator==(const TaskFinished&, const TaskFinished&) = default;
};
struct ConsentNeeded {
  std::string task_id;
  std::optional<std::string> bot_name;
  std::string app;
  std::uint64_t estimate_s = 0;
  friend bool operator==(const ConsentNeeded&, const ConsentNeeded&) = default;
};
struct Notify {
  std::string title;
  std::string body;
  std::optional<std::string> route;
  friend bool operator==(const Notify&, const Notify&) = default;
};
struct Stopped {
  std::string source;  // "desktop", "tray", "chrome" or "server"
  friend bool operator==(const Stopped&, const Stopped&) = default;
};
}  // namespace event

struct WorkerEvent : std::variant<event::TaskStarted, event::TaskFinished, event::ConsentNeeded,
                                  event::Notify, event::Stopped> {
  using variant::variant;
};

// {"kind": <variant word>, then the variant's keys in order}.
std::expected<std::string, std::string> event_json(const WorkerEvent& event);

// The words of a stop reason ("cancelled", "stopped_by_user", "lease_lost", "shutdown", "signed_out").
std::string_view stop_reason_word(LeaseSignal reason) noexcept;

}  // namespace quorval::worker
