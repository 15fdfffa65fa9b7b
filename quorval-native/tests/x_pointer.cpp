// Before X11's headers, whose macros (None, Status, True) would clash with it.
#include "native_fixtures.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <bit>

namespace quorval::native::testing {

CoverWindow::CoverWindow(int x, int y, int width, int height) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return;
  display_ = dpy;
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;  // no window manager places or hides it
  attrs.background_pixel = BlackPixel(dpy, DefaultScreen(dpy));
  window_ = XCreateWindow(dpy, DefaultRootWindow(dpy), x, y, static_cast<unsigned>(width),
                          static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWBackPixel, &attrs);
  XMapRaised(dpy, window_);
  XSync(dpy, False);
  XWindowAttributes seen{};
  shown_ = XGetWindowAttributes(dpy, window_, &seen) && seen.map_state == IsViewable;
}

CoverWindow::~CoverWindow() {
  auto* dpy = static_cast<Display*>(display_);
  if (!dpy) return;
  if (window_) XDestroyWindow(dpy, window_);
  XSync(dpy, False);
  XCloseDisplay(dpy);
}

bool move_pointer(int x, int y) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  XWarpPointer(dpy, None, DefaultRootWindow(dpy), 0, 0, 0, 0, x, y);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return true;
}

bool focus_follows_pointer() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  XSetInputFocus(dpy, PointerRoot, RevertToPointerRoot, CurrentTime);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return true;
}

std::optional<KeyboardState> keyboard_state() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return std::nullopt;
  KeyboardState k;
  char keys[32];
  XQueryKeymap(dpy, keys);
  for (char c : keys) k.keys_down += std::popcount(static_cast<unsigned char>(c));
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(dpy, &min, &max);
  KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min), max - min + 1, &per);
  if (map) {
    k.keymap.assign(map, map + (max - min + 1) * per);
    XFree(map);
  }
  XCloseDisplay(dpy);
  return k;
}

bool set_caps_lock(bool on) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  const bool ok = XkbLockModifiers(dpy, XkbUseCoreKbd, LockMask, on ? LockMask : 0);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return ok;
}

std::optional<unsigned> locked_modifiers() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return std::nullopt;
  XkbStateRec state{};
  const bool ok = XkbGetState(dpy, XkbUseCoreKbd, &state) == Success;
  XCloseDisplay(dpy);
  if (!ok) return std::nullopt;
  return state.locked_mods;
}

bool hold_shift(bool down) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  const bool ok = XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, XK_Shift_L), down ? True : False, CurrentTime);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return ok;
}

}  // namespace quorval::native::testing
