#pragma once

// What a window's web view may show, and what the shell does when its page's process dies. The
// windows have no address bar: whatever a view shows looks like the program itself, so only the
// program's own pages are shown there; links to the web go to the system's browser.
//
// Pure decisions, kept apart from the GTK handlers that apply them.

#include <webkit2/webkit2.h>

#include <chrono>
#include <string_view>
#include <vector>

#include "config/permissions.h"
#include "shell/app.h"
#include "shell/gtk/gtk_app.h"

namespace quorval::shell::gtk {

enum class NavigationVerdict {
  allow,         // the view goes there
  open_outside,  // not in the view: the system's handler opens it (through the opener's own check)
  refuse,        // neither
};

struct NavigationAsk {
  enum class Kind {
    link,        // the user clicked a link
    new_window,  // the page asked for a new window (a "_blank" link, window.open)
    other,       // a script, a form, a redirect, a reload, the program itself
  };
  std::string_view uri;
  Kind kind = Kind::other;
  LinkClick click;          // the click, for `link` and `new_window`
  bool links_open = false;  // the opener plug-in opens links with the system's handler
};

// A navigation of any frame. Only the program's own pages load, and never in a new window; a link the
// user clicked to a web, mail or phone address goes outside, whatever its target or modifier keys
// (except Alt or Meta, or a button other than the left, which do nothing); an inert frame document
// (about:blank, about:srcdoc, blob:, data:) is left to the page's content-security policy. Everything
// else (file:, a web address reached by script, redirect or form, any other scheme) is refused.
NavigationVerdict decide_navigation(const config::Authority& authority, const NavigationAsk& ask);

// Whether the main frame may be at `uri`: only a page of the program's own origin.
bool main_frame_allowed(const config::Authority& authority, std::string_view uri);

// Whether an item of the engine's context menu stays: editing, copying, spelling and media controls.
// Opening or downloading a link, image, frame or medium, history moves, reload and the inspector go.
bool context_menu_action_kept(WebKitContextMenuAction action);

// Removes the items that are not kept, submenus left empty, and separators at either end or doubled.
void prune_context_menu(WebKitContextMenu* menu);

struct CrashStep {
  bool reload = false;  // false: the window shows kPageStoppedSentence and is not reloaded again
  std::chrono::milliseconds delay{0};
};

inline constexpr std::string_view kPageStoppedSentence = "Quorval's page stopped working. Restart Quorval.";

// One window's crashes. Each reload waits twice as long as the one before while crashes keep coming,
// and the third crash within a minute stops the reloads for good.
class CrashHistory {
 public:
  using Clock = std::chrono::steady_clock;
  CrashStep on_crash(Clock::time_point now, const CrashPolicy& policy);
  bool stopped() const { return stopped_; }

 private:
  std::vector<Clock::time_point> crashes_;
  bool stopped_ = false;
};

}  // namespace quorval::shell::gtk
