#pragma once

// The X11 side of the desktop: which top-level window is in front, its pixels, and synthetic input
// through the XTEST extension. Nothing here is used under a Wayland session: there the compositor
// owns input and pixels, and the capabilities say so.

#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorval::native {

struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool contains(double px, double py) const {
    return px >= x && py >= y && px < x + width && py < y + height;
  }
};

enum class SessionKind { x11, wayland, none };

// Stop on SIGTERM: outside synthetic input the helper ends at once; during it, the input stops after
// the character being sent, every key it holds is released and the borrowed keycode unmapped, and
// then the helper ends. Install once, at start.
void install_input_stop_handler();
// Whether a stop was asked for (the input methods below then send nothing more).
bool input_stop_requested() noexcept;
// Wayland when the session says so (even with XWayland, whose synthetic input and pixels cover only
// X clients); X11 when a display is named; none otherwise.
SessionKind session_kind();

class X11Display {
 public:
  // Opens the display named by DISPLAY; empty when there is none or it cannot be reached.
  static std::optional<X11Display> open();
  X11Display(X11Display&& o) noexcept
      : dpy_(std::exchange(o.dpy_, nullptr)),
        scratch_keycode_(std::exchange(o.scratch_keycode_, 0)),
        scratch_mapped_(std::exchange(o.scratch_mapped_, false)),
        held_(std::move(o.held_)),
        group_(o.group_),
        cleared_locked_(std::exchange(o.cleared_locked_, 0u)),
        cleared_latched_(std::exchange(o.cleared_latched_, 0u)) {}
  X11Display& operator=(X11Display&&) = delete;
  X11Display(const X11Display&) = delete;
  ~X11Display();

  bool has_xtest() const;

  // The accessibility bus's address as the session publishes it on the root window; empty when
  // it does not.
  std::string accessibility_bus_address() const;

  struct Foreground {
    Window window = 0;  // the client window (the one that carries _NET_WM_PID)
    long pid = 0;       // 0 when the window does not say
    ScreenRect rect;    // in root coordinates
  };
  // The window in front: the window manager's active window, else the input focus, else the window
  // under the pointer, else the topmost mapped one.
  std::optional<Foreground> foreground() const;

  // The client window that keystrokes reach now: the focus window, or the window under the pointer
  // when the focus follows the pointer. 0 when neither is a client window.
  Window keyboard_window() const;
  // The process a client window says it belongs to (_NET_WM_PID); 0 when it does not say.
  long window_pid(Window w) const;
  // The client of the top-level window under the point (root coordinates), as the server stacks
  // them now: what a click there would reach. Empty when no client window is there.
  std::optional<Foreground> client_at(int x, int y) const;

  // The pixels of `rect` (clipped to the screen) as 32-bit BGRX rows, or empty when unreadable.
  struct Pixels {
    ScreenRect rect;
    std::vector<std::uint8_t> bgrx;
  };
  std::optional<Pixels> grab(const ScreenRect& rect) const;

  // Before typing: reads the keyboard's state. A modifier key held down refuses the typing (its
  // sentence is returned) because no synthetic event can lift a key the user holds; locked and
  // latched modifiers (Caps Lock, a sticky Shift) are cleared until release_everything() puts them
  // back; the active group is the one characters are then looked up in. Num Lock stays as it is: no
  // text key depends on it.
  std::optional<std::string> prepare_keyboard();
  // Whether `code_point` is on a key of the active group (plain or with Shift); a character that is
  // not is typed on a borrowed keycode remapped for it, whose new meaning the application must have
  // taken in before the key is pressed and before it is remapped again.
  bool on_keyboard(std::uint32_t code_point) const;

  // Input. Each returns false when the server refused the event.
  bool click(int x, int y, int count);
  bool scroll(int x, int y, int amount);
  bool type_text(std::string_view utf8);
  // A chord such as "Enter", "ctrl+a" or "shift+Tab"; false for an unknown key name.
  bool key_chord(std::string_view chord);
  // Waits until the server has handled every event sent so far.
  void sync() const;

  // While it lives the server handles this connection's requests only: another client's (a focus
  // moved to its window, a window mapped over a point) waits until it ends. What was checked under
  // it therefore still holds when the input sent under it reaches a window. Nothing that waits for
  // another client (the accessibility bus, an application's answer) may be done under it.
  class ServerHold {
   public:
    explicit ServerHold(Display* dpy);
    ServerHold(const ServerHold&) = delete;
    ServerHold& operator=(const ServerHold&) = delete;
    ~ServerHold();

   private:
    Display* dpy_;
  };
  ServerHold hold_server() { return ServerHold(dpy_); }
  // Releases every key this display pressed and has not released, unmaps the borrowed keycode, puts
  // back the modifiers prepare_keyboard() cleared and waits for the server to have handled it all.
  void release_everything();

 private:
  explicit X11Display(Display* dpy) : dpy_(dpy) {}
  bool tap_keysym(unsigned long keysym);
  // The key of the active group that gives `keysym`, plainly or with Shift; 0 when none does.
  unsigned int key_for(unsigned long keysym, bool& shift) const;
  bool key_event(unsigned int code, bool press);
  std::optional<Foreground> client_of(Window top) const;

  Display* dpy_ = nullptr;
  int scratch_keycode_ = 0;  // a keycode borrowed for characters the keyboard map lacks
  bool scratch_mapped_ = false;
  std::vector<unsigned int> held_;    // keycodes pressed and not yet released
  int group_ = 0;                     // the keyboard group active when typing began
  unsigned int cleared_locked_ = 0;   // modifiers prepare_keyboard() unlocked
  unsigned int cleared_latched_ = 0;  // and unlatched
};

// Synthetic input in progress, for as long as this lives: a stop asked for meanwhile lets the input
// finish the event it is sending, then everything is released and restored (release_everything())
// and the helper ends when the outermost session does. One act's whole input is one session, so the
// borrowed key and the cleared modifiers stay as typing needs them until the field has the text.
class InputSession {
 public:
  explicit InputSession(X11Display& display);
  InputSession(const InputSession&) = delete;
  InputSession& operator=(const InputSession&) = delete;
  ~InputSession();

 private:
  X11Display& display_;
};

}  // namespace quorval::native
