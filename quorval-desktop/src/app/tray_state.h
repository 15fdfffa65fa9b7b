#pragma once

// The tray's state, shared by the main thread (commands, menu events), the worker's status
// publication and the delayed rebuild task.
//
// Two locks, taken one after the other and never nested:
// - `menu` guards the web interface's recent lists, the worker's state and the running count;
// - `timing` guards the time of the last rebuild (on the runtime's monotonic clock) and the flag of a
//   pending delayed rebuild.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/clock.h"
#include "core/json_record.h"
#include "core/sync.h"

namespace quorval::app::tray {

struct TrayLink {
  std::string label;
  std::string route;
  friend bool operator==(const TrayLink&, const TrayLink&) = default;
};
inline auto describe_json(std::type_identity<TrayLink>) {
  return core::json_record<TrayLink>("TrayLink", core::required_field("label", &TrayLink::label),
                                     core::required_field("route", &TrayLink::route));
}

struct TrayMenuData {
  std::vector<TrayLink> consultations;
  std::vector<TrayLink> chats;
  // A consultation is being recorded in the main window (which may be hidden); left out: false.
  bool recording = false;
  friend bool operator==(const TrayMenuData&, const TrayMenuData&) = default;
};
inline auto describe_json(std::type_identity<TrayMenuData>) {
  return core::json_record<TrayMenuData>("TrayMenuData",
                                         core::required_field("consultations", &TrayMenuData::consultations),
                                         core::required_field("chats", &TrayMenuData::chats),
                                         core::defaulted_field("recording", &TrayMenuData::recording, false));
}

// The page's answer to a quit check: what quitting now would lose there.
struct QuitCheckAnswer {
  std::uint64_t id = 0;    // the question it answers
  bool recording = false;  // a consultation is being recorded
  bool unsaved = false;    // a note or another clinical text has edits the service does not hold yet
  friend bool operator==(const QuitCheckAnswer&, const QuitCheckAnswer&) = default;
};
inline auto describe_json(std::type_identity<QuitCheckAnswer>) {
  return core::json_record<QuitCheckAnswer>(
      "QuitCheckAnswer", core::required_field("id", &QuitCheckAnswer::id),
      core::defaulted_field("recording", &QuitCheckAnswer::recording, false),
      core::defaulted_field("unsaved", &QuitCheckAnswer::unsaved, false));
}

// The quit question put to the page: its number, and the answer to it once one came.
struct QuitCheck {
  std::uint64_t last_id = 0;
  std::optional<QuitCheckAnswer> answer;
};

struct TrayMenuSnapshot {
  TrayMenuData data;
  std::optional<std::uint8_t> worker_state;  // none: no worker status
  std::uint32_t running = 0;                 // meaningful only with a worker state
};

struct TrayTiming {
  std::optional<core::MonoTime> last_rebuild;
  bool rebuild_pending = false;
};

struct TrayState {
  static constexpr std::string_view type_name = "quorval_desktop_lib::worker::tray::TrayState";

  core::PoisonLock<TrayMenuSnapshot> menu{"tray state poisoned"};
  core::PoisonLock<TrayTiming> timing{"tray state poisoned"};
  core::PoisonLock<QuitCheck> quit{"tray state poisoned"};
  core::Notify quit_answered;  // woken for every answer the page gives
  // Set once the user was told that closing the window left the program running in the tray.
  std::atomic<bool> told_hidden{false};
};

}  // namespace quorval::app::tray
