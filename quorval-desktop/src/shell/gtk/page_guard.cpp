#include "shell/gtk/page_guard.h"

#include <algorithm>
#include <string>
#include <vector>

namespace quorval::shell::gtk {
namespace {

std::string scheme_of(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos) return {};
  std::string scheme;
  for (char c : uri.substr(0, colon)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '-' || c == '.';
    if (!ok) return {};
    scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return scheme;
}

bool inert_frame_document(std::string_view uri) {
  std::string scheme = scheme_of(uri);
  if (scheme == "blob" || scheme == "data") return true;
  return uri == "about:blank" || uri == "about:srcdoc";
}

}  // namespace

bool main_frame_allowed(const config::Authority& authority, std::string_view uri) {
  return config::is_local_page(authority, uri);
}

NavigationVerdict decide_navigation(const config::Authority& authority, const NavigationAsk& ask) {
  using Kind = NavigationAsk::Kind;
  if (config::is_local_page(authority, ask.uri))
    return ask.kind == Kind::new_window ? NavigationVerdict::refuse : NavigationVerdict::allow;
  if (ask.kind == Kind::link || ask.kind == Kind::new_window) {
    if (!ask.links_open) return NavigationVerdict::refuse;
    // A plain click counts as one that asks for a new window: the view itself never leaves the program.
    LinkClick click = ask.click;
    click.href = std::string(ask.uri);
    click.target = "_blank";
    click.default_prevented = false;
    return is_external_link(click) ? NavigationVerdict::open_outside : NavigationVerdict::refuse;
  }
  return inert_frame_document(ask.uri) ? NavigationVerdict::allow : NavigationVerdict::refuse;
}

bool context_menu_action_kept(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
    case WEBKIT_CONTEXT_MENU_ACTION_FONT_MENU:
    case WEBKIT_CONTEXT_MENU_ACTION_BOLD:
    case WEBKIT_CONTEXT_MENU_ACTION_ITALIC:
    case WEBKIT_CONTEXT_MENU_ACTION_UNDERLINE:
    case WEBKIT_CONTEXT_MENU_ACTION_OUTLINE:
    // Copying an address puts it on the clipboard only; nothing opens.
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_VIDEO_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_AUDIO_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PLAY:
    case WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PAUSE:
    case WEBKIT_CONTEXT_MENU_ACTION_MEDIA_MUTE:
    case WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_CONTROLS:
    case WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_LOOP:
    case WEBKIT_CONTEXT_MENU_ACTION_ENTER_VIDEO_FULLSCREEN:
      return true;
    default:
      // Opening and downloading, history, reload, the inspector, anything newer or unknown.
      return false;
  }
}

void prune_context_menu(WebKitContextMenu* m) {
  std::vector<WebKitContextMenuItem*> drop;
  for (GList* l = webkit_context_menu_get_items(m); l != nullptr; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    if (webkit_context_menu_item_is_separator(item)) continue;
    if (WebKitContextMenu* sub = webkit_context_menu_item_get_submenu(item)) {
      prune_context_menu(sub);
      if (webkit_context_menu_get_n_items(sub) == 0) drop.push_back(item);
      continue;
    }
    if (!context_menu_action_kept(webkit_context_menu_item_get_stock_action(item))) drop.push_back(item);
  }
  for (auto* item : drop) webkit_context_menu_remove(m, item);
  // No separator at either end or next to another.
  bool last_was_separator = true;
  std::vector<WebKitContextMenuItem*> extra;
  for (GList* l = webkit_context_menu_get_items(m); l != nullptr; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    bool separator = webkit_context_menu_item_is_separator(item);
    if (separator && last_was_separator) extra.push_back(item);
    last_was_separator = separator;
  }
  if (GList* l = g_list_last(webkit_context_menu_get_items(m));
      l != nullptr && webkit_context_menu_item_is_separator(WEBKIT_CONTEXT_MENU_ITEM(l->data)) &&
      std::ranges::find(extra, WEBKIT_CONTEXT_MENU_ITEM(l->data)) == extra.end())
    extra.push_back(WEBKIT_CONTEXT_MENU_ITEM(l->data));
  for (auto* item : extra) webkit_context_menu_remove(m, item);
}

CrashStep CrashHistory::on_crash(Clock::time_point now, const CrashPolicy& policy) {
  if (stopped_) return {};
  std::erase_if(crashes_, [&](Clock::time_point t) { return now - t > policy.memory; });
  crashes_.push_back(now);
  auto recent = std::count_if(crashes_.begin(), crashes_.end(),
                              [&](Clock::time_point t) { return now - t <= policy.window; });
  if (recent >= policy.limit) {
    stopped_ = true;
    return {};
  }
  auto delay = policy.first_delay;
  for (std::size_t i = 1; i < crashes_.size() && delay < policy.max_delay; ++i) delay *= 2;
  return {true, std::min(delay, policy.max_delay)};
}

}  // namespace quorval::shell::gtk
