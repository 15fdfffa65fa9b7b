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
  // Set once the user was told that closing the window left the program running in the tray.
  std::atomic<bool> told_hidden{false};
};

}  // namespace quorval::app::tray
