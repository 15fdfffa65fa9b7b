#pragma once

// OS notifications of the device worker: how a service message becomes one (white space, lengths,
// the details switch, which routes are kept), the 30-second repeat window per message source, the
// fixed consent notification, and showing one through the shell (held back while the person looks
// at the main window). Plain functions; the repeat table lives in the worker, under its lock.

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "shell/app.h"
#include "worker/server_frame.h"
#include "worker/worker_host.h"

namespace quorval::worker {

inline constexpr char kNotifyLogTarget[] = "quorval_desktop_lib::worker::notify";
inline constexpr std::chrono::seconds kNoticeRepeatWindow{30};
inline constexpr std::size_t kNoticeTitleChars = 80;
inline constexpr std::size_t kNoticeBodyChars = 240;
inline constexpr std::size_t kNoticeRouteBytes = 200;
inline constexpr std::string_view kNoticeNoDetails = "Open Quorval to see the details.";

using DeviceNotification = Notice;

// Runs of white space become one blank and the ends go; none when nothing is left; a text longer
// than `n` characters keeps its first n - 1 followed by "…".
std::optional<std::string> collapse_and_cut(std::string_view text, std::size_t n);

// A path inside the web interface: starts with one "/", at most 200 bytes, printable ASCII without
// blank or backslash.
bool is_kept_route(std::string_view route);

// The notification for a service message, none when the title has no visible characters. The
// message's body only when `details` is on.
std::optional<Notice> format_notification(std::string_view title, std::string_view body,
                                          const std::optional<std::string>& route, bool details);

// What repeats are counted by: the bot, else the route, else the title, as the frame gave them.
std::string notice_repeat_key(const NotifyFrame& frame);

// Forgets every entry shown kNoticeRepeatWindow or longer ago (in whole seconds); then false when
// `key` is still there, else records it at `now` and gives true.
bool map_entry_by_name(std::map<std::string, core::MonoTime>& notice_times, const std::string& key,
                       core::MonoTime now);

// "A bot is waiting for your OK", without a route.
Notice consent_notification();

// Shows the notification unless the main window has the input focus; a refusal of the system is
// logged and goes no further.
void show_device_notification(const shell::AppHandle& app, const DeviceNotification& notification);

}  // namespace quorval::worker
