#include "worker/device_notifications.h"

#include <algorithm>

#include "core/logging.h"
#include "core/unicode.h"

namespace quorval::worker {

namespace {

// The next character of the text and its length in bytes; an ill-formed byte is one character.
std::size_t next_char_length(std::string_view s) {
  auto b = static_cast<unsigned char>(s[0]);
  std::size_t n = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  n = std::min(n, s.size());
  for (std::size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

char32_t decode(std::string_view c) {
  auto b = static_cast<unsigned char>(c[0]);
  if (c.size() == 1) return b;
  char32_t v = c.size() == 2 ? (b & 0x1F) : c.size() == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t i = 1; i < c.size(); ++i) v = (v << 6) | (static_cast<unsigned char>(c[i]) & 0x3F);
  return v;
}

}  // namespace

std::optional<std::string> collapse_and_cut(std::string_view text, std::size_t n) {
  std::string out;
  bool pending_blank = false;
  while (!text.empty()) {
    auto len = next_char_length(text);
    auto c = text.substr(0, len);
    text.remove_prefix(len);
    if (core::is_white_space(decode(c))) {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out += ' ';
    pending_blank = false;
    out.append(c);
  }
  if (out.empty()) return std::nullopt;
  if (n > 0 && core::char_count(out) > n) out = std::string(core::truncate_chars(out, n - 1)) + "\u2026";
  return out;
}

bool is_kept_route(std::string_view route) {
  if (!route.starts_with('/') || route.starts_with("//") || route.size() > kNoticeRouteBytes) return false;
  return std::all_of(route.begin(), route.end(), [](char c) { return c >= 0x21 && c <= 0x7E && c != '\\'; });
}

std::optional<Notice> format_notification(std::string_view title, std::string_view body,
                                          const std::optional<std::string>& route, bool details) {
  auto t = collapse_and_cut(title, kNoticeTitleChars);
  if (!t) return std::nullopt;
  Notice notice{std::move(*t), std::string(kNoticeNoDetails), std::nullopt};
  if (details) {
    if (auto b = collapse_and_cut(body, kNoticeBodyChars)) notice.body = std::move(*b);
  }
  if (route && is_kept_route(*route)) notice.route = route;
  return notice;
}

std::string notice_repeat_key(const NotifyFrame& frame) {
  if (frame.bot_id) return "bot:" + *frame.bot_id;
  if (frame.route) return "route:" + *frame.route;
  return "title:" + frame.title;
}

bool map_entry_by_name(std::map<std::string, core::MonoTime>& notice_times, const std::string& key,
                       core::MonoTime now) {
  std::erase_if(notice_times, [now](const auto& entry) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second) >= kNoticeRepeatWindow;
  });
  // A held-back message does not refresh its key's time.
  return notice_times.try_emplace(key, now).second;
}

Notice consent_notification() {
  return Notice{"A bot is waiting for your OK",
                "Open Quorval to allow or decline it using an app on this computer.", std::nullopt};
}

void show_device_notification(const shell::AppHandle& app, const DeviceNotification& notification) {
  // The person is looking at the program; a focus that cannot be read does not hold it back.
  if (auto main = app->get_window("main")) {
    auto focused = main->is_focused();
    if (focused && *focused) return;
  }
  auto shown = app->notify(notification.title, notification.body);
  if (!shown) core::logger(kNotifyLogTarget)->warn("device notification unavailable: {}", shown.error());
}

}  // namespace quorval::worker
