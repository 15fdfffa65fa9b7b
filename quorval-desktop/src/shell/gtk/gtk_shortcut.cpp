// Global shortcuts on X11: the key is grabbed on the root window (with and without Caps Lock and
// Num Lock, which would otherwise make the grab miss) and its presses and releases are read through
// a GDK event filter.

// Our headers first: Xlib's macros (None, Status, Bool…) must not reach them.
#include "core/logging.h"
#include "shell/gtk/gtk_internal.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <cctype>
#include <vector>

namespace quorval::shell::gtk {
namespace {

auto shortcut_log() {
  return core::logger("quorval_desktop_lib::shell::gtk");
}

constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

struct Accelerator {
  unsigned modifiers = 0;
  KeySym key = NoSymbol;
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::expected<Accelerator, std::string> parse_accelerator(const std::string& text) {
  Accelerator a;
  std::size_t start = 0;
  std::vector<std::string> parts;
  while (start <= text.size()) {
    auto plus = text.find('+', start);
    if (plus == std::string::npos) plus = text.size();
    parts.push_back(text.substr(start, plus - start));
    start = plus + 1;
  }
  if (parts.empty() || parts.back().empty()) return std::unexpected("shortcut " + text + " names no key");
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto m = lower(parts[i]);
    if (m == "cmdorctrl" || m == "commandorcontrol" || m == "ctrl" || m == "control") {
      a.modifiers |= ControlMask;
    } else if (m == "shift") {
      a.modifiers |= ShiftMask;
    } else if (m == "alt" || m == "option") {
      a.modifiers |= Mod1Mask;
    } else if (m == "super" || m == "meta" || m == "cmd" || m == "command") {
      a.modifiers |= Mod4Mask;
    } else {
      return std::unexpected("shortcut " + text + " has an unknown modifier " + parts[i]);
    }
  }
  std::string key = parts.back();
  if (key.size() == 1) key = lower(key);
  a.key = XStringToKeysym(key.c_str());
  if (a.key == NoSymbol) return std::unexpected("shortcut " + text + " has an unknown key " + parts.back());
  return a;
}

class X11Grabs final : public X11Shortcuts {
 public:
  explicit X11Grabs(GtkApp& app) : app_(app) {}
  ~X11Grabs() override { release_all(); }

  std::expected<void, std::string> grab(const std::string& accelerator, ShortcutHandler handler) override {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
      return std::unexpected("global shortcuts need an X11 display");
    }
    auto parsed = parse_accelerator(accelerator);
    if (!parsed) return std::unexpected(parsed.error());
    for (const auto& g : grabs_) {
      if (g.accelerator == accelerator)
        return std::unexpected("shortcut " + accelerator + " is already registered");
    }
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    KeyCode code = XKeysymToKeycode(x, parsed->key);
    if (code == 0) return std::unexpected("shortcut " + accelerator + " has no key on this keyboard");
    ::Window root = DefaultRootWindow(x);
    gdk_x11_display_error_trap_push(display);
    for (unsigned variant : kLockVariants) {
      XGrabKey(x, code, parsed->modifiers | variant, root, False, GrabModeAsync, GrabModeAsync);
    }
    XSync(x, False);
    if (int error = gdk_x11_display_error_trap_pop(display); error != 0) {
      gdk_x11_display_error_trap_push(display);
      for (unsigned variant : kLockVariants) XUngrabKey(x, code, parsed->modifiers | variant, root);
      XSync(x, False);
      gdk_x11_display_error_trap_pop_ignored(display);
      return std::unexpected("shortcut " + accelerator + " is held by another program");
    }
    if (!filtering_) {
      gdk_window_add_filter(nullptr, filter, this);
      filtering_ = true;
    }
    grabs_.push_back({accelerator, code, parsed->modifiers, std::move(handler)});
    shortcut_log()->info("global shortcut {} registered", accelerator);
    return {};
  }

  void release_all() override {
    GdkDisplay* display = gdk_display_get_default();
    if (display != nullptr && GDK_IS_X11_DISPLAY(display)) {
      Display* x = GDK_DISPLAY_XDISPLAY(display);
      ::Window root = DefaultRootWindow(x);
      gdk_x11_display_error_trap_push(display);
      for (const auto& g : grabs_) {
        for (unsigned variant : kLockVariants) XUngrabKey(x, g.code, g.modifiers | variant, root);
      }
      XSync(x, False);
      gdk_x11_display_error_trap_pop_ignored(display);
    }
    grabs_.clear();
    if (filtering_) {
      gdk_window_remove_filter(nullptr, filter, this);
      filtering_ = false;
    }
  }

 private:
  struct Grab {
    std::string accelerator;
    KeyCode code;
    unsigned modifiers;
    ShortcutHandler handler;
  };

  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer self) {
    auto* grabs = static_cast<X11Grabs*>(self);
    auto* event = static_cast<XEvent*>(native);
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    unsigned state =
        event->xkey.state & ~(LockMask | Mod2Mask) & (ControlMask | ShiftMask | Mod1Mask | Mod4Mask);
    for (const auto& g : grabs->grabs_) {
      if (g.code != event->xkey.keycode || g.modifiers != state || !g.handler) continue;
      auto handler = g.handler;
      auto accelerator = g.accelerator;
      handler(grabs->app_.handle(), accelerator,
              ShortcutEvent{event->type == KeyPress ? ShortcutState::pressed : ShortcutState::released});
      return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
  }

  GtkApp& app_;
  std::vector<Grab> grabs_;
  bool filtering_ = false;
};

}  // namespace

std::unique_ptr<X11Shortcuts> make_shortcuts(GtkApp& app) {
  return std::make_unique<X11Grabs>(app);
}

}  // namespace quorval::shell::gtk
