#include "x11.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <unicode/utf8.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace quorval::native {

namespace {

int ignore_x_errors(Display*, XErrorEvent*) {
  return 0;  // a window that vanished mid-query is an ordinary event on a live desktop
}

std::optional<long> cardinal_property(Display* dpy, Window w, const char* name) {
  const Atom atom = XInternAtom(dpy, name, True);
  if (atom == None) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, atom, 0, 1, False, AnyPropertyType, &type, &format, &count, &after, &data) !=
          Success ||
      !data) {
    return std::nullopt;
  }
  std::optional<long> out;
  if (count >= 1 && format == 32) out = *reinterpret_cast<long*>(data);
  XFree(data);
  return out;
}

// The child of the root window that holds `w`.
Window top_level_of(Display* dpy, Window w) {
  const Window root = DefaultRootWindow(dpy);
  for (int depth = 0; w != None && w != root && depth < 64; ++depth) {
    Window r = None, parent = None, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy, w, &r, &parent, &children, &n)) return None;
    if (children) XFree(children);
    if (parent == root) return w;
    w = parent;
  }
  return None;
}

// Key names a proposal may use that X spells differently.
unsigned long keysym_of_name(std::string_view raw) {
  std::string name(raw);
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<const char*, unsigned long> kAliases[] = {
      {"enter", XK_Return},   {"return", XK_Return},    {"esc", XK_Escape},
      {"escape", XK_Escape},  {"tab", XK_Tab},          {"backspace", XK_BackSpace},
      {"delete", XK_Delete},  {"del", XK_Delete},       {"space", XK_space},
      {"up", XK_Up},          {"down", XK_Down},        {"left", XK_Left},
      {"right", XK_Right},    {"arrowup", XK_Up},       {"arrowdown", XK_Down},
      {"arrowleft", XK_Left}, {"arrowright", XK_Right}, {"home", XK_Home},
      {"end", XK_End},        {"pageup", XK_Prior},     {"pagedown", XK_Next},
      {"insert", XK_Insert},  {"ctrl", XK_Control_L},   {"control", XK_Control_L},
      {"shift", XK_Shift_L},  {"alt", XK_Alt_L},        {"option", XK_Alt_L},
      {"super", XK_Super_L},  {"meta", XK_Super_L},     {"cmd", XK_Super_L},
      {"win", XK_Super_L},    {"plus", XK_plus},
  };
  for (const auto& [alias, sym] : kAliases) {
    if (lower == alias) return sym;
  }
  if (name.size() == 1) return static_cast<unsigned char>(name[0]);
  if (lower.size() >= 2 && lower[0] == 'f' && lower.find_first_not_of("0123456789", 1) == std::string::npos) {
    const int n = std::atoi(lower.c_str() + 1);
    if (n >= 1 && n <= 24) return XK_F1 + static_cast<unsigned long>(n - 1);
  }
  const KeySym sym = XStringToKeysym(name.c_str());
  return sym == NoSymbol ? 0 : sym;
}

// The next code point of UTF-8 text by the program's one rule (ICU's); an ill-formed sequence gives
// U+FFFD.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  auto pos = static_cast<std::int32_t>(i);
  UChar32 c;
  U8_NEXT_OR_FFFD(reinterpret_cast<const std::uint8_t*>(s.data()), pos, static_cast<std::int32_t>(s.size()),
                  c);
  i = static_cast<std::size_t>(pos);
  return static_cast<std::uint32_t>(c);
}

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_input_depth = 0;

void on_terminate(int) {
  g_stop = 1;
  // Outside synthetic input nothing is held or remapped: end now.
  if (g_input_depth == 0) ::_exit(128 + SIGTERM);
}

// The keysym that types `cp`; 0 for a control character, which is never typed.
unsigned long keysym_of_code_point(std::uint32_t cp) {
  if (cp == '\n') return XK_Return;
  if (cp == '\t') return XK_Tab;
  if ((cp >= 0x20 && cp < 0x7f) || (cp >= 0xa0 && cp <= 0xff))
    return cp;  // Latin-1 keysyms equal their code points
  if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return 0;
  return 0x01000000 | cp;
}

}  // namespace

InputSession::InputSession(X11Display& display) : display_(display) {
  g_input_depth = g_input_depth + 1;
}

InputSession::~InputSession() {
  if (g_input_depth > 1) {
    g_input_depth = g_input_depth - 1;
    return;
  }
  display_.release_everything();
  g_input_depth = 0;
  if (g_stop) ::_exit(128 + SIGTERM);
}

void install_input_stop_handler() {
  struct sigaction sa {};
  sa.sa_handler = on_terminate;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
}

bool input_stop_requested() noexcept {
  return g_stop != 0;
}

SessionKind session_kind() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((type && std::string_view(type) == "wayland") || (wayland && *wayland)) return SessionKind::wayland;
  const char* display = std::getenv("DISPLAY");
  if (display && *display) return SessionKind::x11;
  return SessionKind::none;
}

std::optional<X11Display> X11Display::open() {
  if (session_kind() != SessionKind::x11) return std::nullopt;
  XSetErrorHandler(ignore_x_errors);
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return std::nullopt;
  return X11Display(dpy);
}

X11Display::~X11Display() {
  if (!dpy_) return;
  release_everything();
  XCloseDisplay(dpy_);
}

void X11Display::release_everything() {
  if (!dpy_) return;
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) XTestFakeKeyEvent(dpy_, *it, False, CurrentTime);
  held_.clear();
  if (scratch_mapped_) {
    KeySym none = NoSymbol;
    XChangeKeyboardMapping(dpy_, scratch_keycode_, 1, &none, 1);
    scratch_mapped_ = false;
  }
  if (cleared_latched_) XkbLatchModifiers(dpy_, XkbUseCoreKbd, cleared_latched_, cleared_latched_);
  if (cleared_locked_) XkbLockModifiers(dpy_, XkbUseCoreKbd, cleared_locked_, cleared_locked_);
  cleared_latched_ = cleared_locked_ = 0;
  XSync(dpy_, False);
}

std::optional<std::string> X11Display::prepare_keyboard() {
  XkbStateRec state{};
  if (XkbGetState(dpy_, XkbUseCoreKbd, &state) != Success) return "The keyboard's state cannot be read.";
  // Num Lock is whichever modifier carries it (usually Mod2).
  unsigned int num_lock = XkbKeysymToModifiers(dpy_, XK_Num_Lock);
  if (num_lock == 0) num_lock = Mod2Mask;
  const unsigned int text_mods =
      (ShiftMask | LockMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask) & ~num_lock;
  // Held by the user (or another program): typing now would type chords.
  if (state.base_mods & text_mods) return "A modifier key is held down; nothing was typed.";
  group_ = state.group;
  const unsigned int locked = state.locked_mods & text_mods;
  const unsigned int latched = state.latched_mods & text_mods;
  if (latched) XkbLatchModifiers(dpy_, XkbUseCoreKbd, latched, 0);
  if (locked) XkbLockModifiers(dpy_, XkbUseCoreKbd, locked, 0);
  cleared_latched_ = latched;
  cleared_locked_ = locked;
  XSync(dpy_, False);
  XkbStateRec now{};
  if (XkbGetState(dpy_, XkbUseCoreKbd, &now) != Success || (now.mods & text_mods) != 0)
    return "The keyboard's modifiers could not be cleared; nothing was typed.";
  return std::nullopt;
}

unsigned int X11Display::key_for(unsigned long keysym, bool& shift) const {
  shift = false;
  int min = 0, max = 0;
  XDisplayKeycodes(dpy_, &min, &max);
  const KeyCode first = XKeysymToKeycode(dpy_, keysym);
  // The usual answer first, then every key: XKeysymToKeycode may answer with another group's key.
  for (int k = first ? -1 : min; k <= max; ++k) {
    const KeyCode code = k < 0 ? first : static_cast<KeyCode>(k);
    if (static_cast<int>(code) == scratch_keycode_) continue;
    if (XkbKeycodeToKeysym(dpy_, code, group_, 0) == keysym) return code;
    if (XkbKeycodeToKeysym(dpy_, code, group_, 1) == keysym) {
      shift = true;
      return code;
    }
  }
  return 0;
}

bool X11Display::on_keyboard(std::uint32_t code_point) const {
  const unsigned long sym = keysym_of_code_point(code_point);
  bool shift = false;
  return sym != 0 && key_for(sym, shift) != 0;
}

bool X11Display::key_event(unsigned int code, bool press) {
  if (!XTestFakeKeyEvent(dpy_, code, press ? True : False, CurrentTime)) return false;
  if (press) {
    held_.push_back(code);
  } else if (auto it = std::find(held_.begin(), held_.end(), code); it != held_.end()) {
    held_.erase(it);
  }
  return true;
}

bool X11Display::has_xtest() const {
  int event = 0, error = 0, major = 0, minor = 0;
  return XTestQueryExtension(dpy_, &event, &error, &major, &minor);
}

std::optional<X11Display::Foreground> X11Display::client_of(Window top) const {
  if (top == None) return std::nullopt;
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(dpy_, top, &attrs) || attrs.map_state != IsViewable) return std::nullopt;
  Foreground fg;
  int rx = 0, ry = 0;
  Window child = None;
  XTranslateCoordinates(dpy_, top, DefaultRootWindow(dpy_), 0, 0, &rx, &ry, &child);
  fg.rect = {rx, ry, attrs.width, attrs.height};
  // Under a window manager the top level is its frame; the client with the pid lies below it.
  std::vector<Window> queue{top};
  for (std::size_t i = 0; i < queue.size() && i < 64; ++i) {
    if (auto pid = cardinal_property(dpy_, queue[i], "_NET_WM_PID")) {
      fg.window = queue[i];
      fg.pid = *pid;
      return fg;
    }
    Window r = None, parent = None, *children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(dpy_, queue[i], &r, &parent, &children, &n) && children) {
      queue.insert(queue.end(), children, children + n);
      XFree(children);
    }
  }
  fg.window = top;
  return fg;
}

std::optional<X11Display::Foreground> X11Display::foreground() const {
  const Window root = DefaultRootWindow(dpy_);
  if (auto active = cardinal_property(dpy_, root, "_NET_ACTIVE_WINDOW"); active && *active != 0) {
    if (auto fg = client_of(top_level_of(dpy_, static_cast<Window>(*active)))) return fg;
  }
  Window focus = None;
  int revert = 0;
  XGetInputFocus(dpy_, &focus, &revert);
  if (focus != None && focus != PointerRoot && focus != root) {
    if (auto fg = client_of(top_level_of(dpy_, focus))) return fg;
  }
  Window r = None, child = None;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  if (XQueryPointer(dpy_, root, &r, &child, &rx, &ry, &wx, &wy, &mask) && child != None) {
    if (auto fg = client_of(child); fg && fg->pid != 0) return fg;
  }
  Window parent = None, *children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(dpy_, root, &r, &parent, &children, &n) && children) {
    std::optional<Foreground> found;
    for (unsigned int i = n; i-- > 0 && !found;) {  // stacking order: the last child is on top
      if (auto fg = client_of(children[i]); fg && fg->pid != 0) found = fg;
    }
    XFree(children);
    return found;
  }
  return std::nullopt;
}

std::string X11Display::accessibility_bus_address() const {
  const Atom atom = XInternAtom(dpy_, "AT_SPI_BUS", True);
  if (atom == None) return {};
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // An address is short: a property longer than 4 KiB is not one.
  if (XGetWindowProperty(dpy_, DefaultRootWindow(dpy_), atom, 0, 1024, False, XA_STRING, &type, &format,
                         &count, &after, &data) != Success ||
      !data) {
    return {};
  }
  std::string out;
  if (type == XA_STRING && format == 8 && after == 0) out.assign(reinterpret_cast<const char*>(data), count);
  XFree(data);
  return out;
}

Window X11Display::keyboard_window() const {
  const Window root = DefaultRootWindow(dpy_);
  Window focus = None;
  int revert = 0;
  XGetInputFocus(dpy_, &focus, &revert);
  if (focus == None) return 0;
  if (focus == PointerRoot || focus == root) {
    Window r = None, child = None;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(dpy_, root, &r, &child, &rx, &ry, &wx, &wy, &mask) || child == None) return 0;
    auto fg = client_of(child);
    return fg ? fg->window : 0;
  }
  auto fg = client_of(top_level_of(dpy_, focus));
  return fg ? fg->window : 0;
}

long X11Display::window_pid(Window w) const {
  if (w == None) return 0;
  return cardinal_property(dpy_, w, "_NET_WM_PID").value_or(0);
}

std::optional<X11Display::Foreground> X11Display::client_at(int x, int y) const {
  const Window root = DefaultRootWindow(dpy_);
  int wx = 0, wy = 0;
  Window child = None;
  // The child of the root that holds the point, the topmost where windows overlap.
  if (!XTranslateCoordinates(dpy_, root, root, x, y, &wx, &wy, &child) || child == None) return std::nullopt;
  return client_of(child);
}

std::optional<X11Display::Pixels> X11Display::grab(const ScreenRect& want) const {
  const int sw = DisplayWidth(dpy_, DefaultScreen(dpy_));
  const int sh = DisplayHeight(dpy_, DefaultScreen(dpy_));
  ScreenRect r;
  r.x = std::clamp(want.x, 0, sw);
  r.y = std::clamp(want.y, 0, sh);
  r.width = std::clamp(want.x + want.width, 0, sw) - r.x;
  r.height = std::clamp(want.y + want.height, 0, sh) - r.y;
  if (r.width <= 0 || r.height <= 0) return std::nullopt;
  XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), r.x, r.y, static_cast<unsigned>(r.width),
                          static_cast<unsigned>(r.height), AllPlanes, ZPixmap);
  if (!img) return std::nullopt;
  Pixels out;
  out.rect = r;
  out.bgrx.resize(static_cast<std::size_t>(r.width) * static_cast<std::size_t>(r.height) * 4);
  if (img->bits_per_pixel == 32) {
    for (int y = 0; y < r.height; ++y) {
      std::memcpy(out.bgrx.data() + static_cast<std::size_t>(y) * r.width * 4,
                  img->data + static_cast<std::ptrdiff_t>(y) * img->bytes_per_line,
                  static_cast<std::size_t>(r.width) * 4);
    }
  } else {
    for (int y = 0; y < r.height; ++y) {
      for (int x = 0; x < r.width; ++x) {
        const unsigned long p = XGetPixel(img, x, y);
        std::memcpy(out.bgrx.data() + (static_cast<std::size_t>(y) * r.width + x) * 4, &p, 4);
      }
    }
  }
  XDestroyImage(img);
  return out;
}

void X11Display::sync() const {
  XSync(dpy_, False);
}

X11Display::ServerHold::ServerHold(Display* dpy) : dpy_(dpy) {
  XGrabServer(dpy_);
}

X11Display::ServerHold::~ServerHold() {
  // A helper that ends while holding it (a stop) lets go with its connection.
  XUngrabServer(dpy_);
  XSync(dpy_, False);
}

bool X11Display::click(int x, int y, int count) {
  InputSession section(*this);
  if (g_stop) return false;
  if (!XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime)) return false;
  for (int i = 0; i < std::clamp(count, 1, 3); ++i) {
    if (!XTestFakeButtonEvent(dpy_, 1, True, CurrentTime) ||
        !XTestFakeButtonEvent(dpy_, 1, False, CurrentTime))
      return false;
  }
  XSync(dpy_, False);
  return true;
}

bool X11Display::scroll(int x, int y, int amount) {
  InputSession section(*this);
  if (g_stop) return false;
  if (!XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime)) return false;
  const unsigned button = amount > 0 ? 5 : 4;  // positive scrolls down, as a wheel turned towards the user
  for (int i = 0; i < std::min(std::abs(amount), 100); ++i) {
    if (g_stop) return false;
    if (!XTestFakeButtonEvent(dpy_, button, True, CurrentTime) ||
        !XTestFakeButtonEvent(dpy_, button, False, CurrentTime))
      return false;
  }
  XSync(dpy_, False);
  return true;
}

bool X11Display::tap_keysym(unsigned long keysym) {
  if (g_stop) return false;
  bool shift = false;
  // Only a key's first two levels are used: the others need modifiers whose names vary.
  KeyCode code = static_cast<KeyCode>(key_for(keysym, shift));
  if (code == 0) {
    // A character the keyboard map lacks: borrow a keycode without symbols and map it for this one.
    if (scratch_keycode_ == 0) {
      int min = 0, max = 0, per = 0;
      XDisplayKeycodes(dpy_, &min, &max);
      KeySym* map = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(min), max - min + 1, &per);
      if (!map) return false;
      for (int k = max; k >= min && scratch_keycode_ == 0; --k) {
        bool empty = true;
        for (int j = 0; j < per; ++j) empty = empty && map[(k - min) * per + j] == NoSymbol;
        if (empty) scratch_keycode_ = k;
      }
      XFree(map);
      if (scratch_keycode_ == 0) return false;
    }
    KeySym syms[2] = {keysym, keysym};
    XChangeKeyboardMapping(dpy_, scratch_keycode_, 2, syms, 1);
    scratch_mapped_ = true;
    XSync(dpy_, False);
    code = static_cast<KeyCode>(scratch_keycode_);
  }
  const KeyCode shift_code = XKeysymToKeycode(dpy_, XK_Shift_L);
  bool ok = true;
  if (shift) ok = ok && key_event(shift_code, true);
  ok = ok && key_event(code, true);
  ok = ok && key_event(code, false);
  if (shift) ok = key_event(shift_code, false) && ok;
  // One character at a time, each press with its release, and a round trip to the server before the
  // next: a stop never finds more than one character's events already on their way. The borrowed key
  // is remapped only once the caller has seen the application take its last character.
  XSync(dpy_, False);
  return ok;
}

bool X11Display::type_text(std::string_view utf8) {
  InputSession section(*this);
  for (std::size_t i = 0; i < utf8.size();) {
    if (g_stop) return false;
    const unsigned long sym = keysym_of_code_point(next_code_point(utf8, i));
    if (sym == 0 || !tap_keysym(sym)) return false;  // a control character is refused, never skipped
  }
  XSync(dpy_, False);
  return true;
}

bool X11Display::key_chord(std::string_view chord) {
  std::vector<unsigned long> syms;
  std::size_t start = 0;
  // "+" alone, or a trailing "+" after a modifier ("ctrl++"), is the plus key itself.
  while (start <= chord.size()) {
    std::size_t plus = chord.find('+', start);
    if (plus == start && plus != std::string_view::npos) plus = chord.find('+', start + 1);
    const std::string_view part =
        chord.substr(start, plus == std::string_view::npos ? chord.npos : plus - start);
    if (part.empty()) return false;
    const unsigned long sym = keysym_of_name(part);
    if (sym == 0) return false;
    syms.push_back(sym);
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (syms.empty()) return false;
  InputSession section(*this);
  if (g_stop) return false;
  std::vector<KeyCode> held;
  bool ok = true;
  for (std::size_t i = 0; i + 1 < syms.size() && ok; ++i) {
    const KeyCode code = XKeysymToKeycode(dpy_, syms[i]);
    ok = code != 0 && key_event(code, true);
    if (ok) held.push_back(code);
  }
  if (ok) {
    const KeyCode code = XKeysymToKeycode(dpy_, syms.back());
    if (code != 0 && !held.empty()) {
      // With modifiers held the key is pressed as it is: ctrl+A means ctrl and the A key.
      ok = key_event(code, true) && key_event(code, false);
    } else {
      ok = tap_keysym(syms.back());
    }
  }
  for (auto it = held.rbegin(); it != held.rend(); ++it) key_event(*it, false);
  XSync(dpy_, False);
  return ok;
}

}  // namespace quorval::native
