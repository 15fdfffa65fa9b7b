#include "desktop.h"

#include <atspi/atspi.h>
#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <thread>

#include "core/unicode.h"
#include "x11.h"

namespace quorval::native {

namespace {

// Bounds on one observation, so a huge window still gives a reply the program accepts. Byte
// budgets count what the reply writes (JSON escapes included), and together stay under its limit:
// nodes 2.8 MB, visible text 0.8 MB, the few single fields 32 KiB each.
constexpr std::size_t kMaxNodes = 2000;
constexpr int kMaxDepth = 48;
constexpr std::size_t kMaxFieldChars = 20000;
constexpr std::size_t kMaxFieldBytes = 32768;
constexpr std::size_t kMaxShortChars = 256;  // application, role and action names
constexpr std::size_t kMaxVisibleTextChars = 200000;
constexpr std::size_t kMaxVisibleTextBytes = 800000;
constexpr std::size_t kNodeBudgetBytes = 2800000;

// --- small GLib ownership helpers -------------------------------------------------------------

struct GObjectDeleter {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using Ref = std::unique_ptr<T, GObjectDeleter>;

std::string take_string(gchar* s) {
  if (!s) return {};
  std::string out(s);
  g_free(s);
  return out;
}

void clear(GError*& err) {
  if (err) g_error_free(err);
  err = nullptr;
}

// The bytes `s` takes as a JSON string: its quotes, and two for each character written escaped
// (control characters other than tab and line feed never get this far).
std::size_t written_bytes(std::string_view s) {
  std::size_t n = s.size() + 2;
  for (char c : s) n += c == '"' || c == '\\' || c == '\t' || c == '\n';
  return n;
}

// Text as an observation carries it: valid UTF-8 without control characters other than tab and line
// feed (C0, DEL and C1 would each be written as six bytes, and mean nothing on screen), at most
// `max_chars` characters and `max_bytes` written bytes.
std::string field(std::string_view raw, std::size_t max_chars, std::size_t max_bytes = kMaxFieldBytes) {
  const std::string text = core::to_utf8_lossy(raw);
  std::string out;
  out.reserve(std::min(text.size(), max_bytes));
  std::size_t chars = 0, written = 2;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : 4;
    const bool control = (c < 0x20 && c != '\t' && c != '\n') || c == 0x7f ||
                         (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0);
    if (!control) {
      const std::size_t cost = len + (c == '"' || c == '\\' || c == '\t' || c == '\n');
      if (chars == max_chars || written + cost > max_bytes) break;
      out.append(text, i, len);
      ++chars;
      written += cost;
    }
    i += len;
  }
  return out;
}

// --- AT-SPI reading ---------------------------------------------------------------------------

// Every call to an application is bounded: a hung application must not hang the helper. While the
// window in front is looked for, each application gets a short time to answer, so one that hangs
// (or eight) costs a fraction of a second instead of the whole observation.
constexpr int kCallTimeoutMs = 2000;
constexpr int kProbeTimeoutMs = 400;
constexpr int kStartupTimeoutMs = 5000;

// The window in front may belong to an application that is slow but alive: a window of many
// thousands of controls keeps it busy for seconds describing itself to each new reader. One that
// worked through its probe time (its processor time grew) is busy, not hung: its second try waits
// for it as long as the watchdog leaves, less the time its window then takes to read, so a slow
// answer is read rather than reported as no window in front. A stopped or deadlocked one uses no
// processor time and gets the usual call time. Asking a busy one again and again would only queue
// more work behind its answer.
constexpr auto kBusyForegroundReserve = std::chrono::milliseconds(2500);
constexpr int kMaxBusyForegroundTimeoutMs = 60000;

int busy_foreground_timeout_ms() {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      watchdog_deadline() - std::chrono::steady_clock::now() - kBusyForegroundReserve);
  return static_cast<int>(
      std::clamp<std::chrono::milliseconds::rep>(left.count(), kCallTimeoutMs, kMaxBusyForegroundTimeoutMs));
}

bool start_atspi() {
  static const bool ok = [] {
    atspi_set_timeout(kCallTimeoutMs, kStartupTimeoutMs);
    return atspi_init() <= 1;
  }();
  return ok;
}

// Roles in the words the operator's perception uses; others keep AT-SPI's name without blanks.
std::string role_word(AtspiAccessible* acc) {
  GError* err = nullptr;
  const AtspiRole role = atspi_accessible_get_role(acc, &err);
  clear(err);
  switch (role) {
    case ATSPI_ROLE_PUSH_BUTTON:
      return "button";
    case ATSPI_ROLE_TOGGLE_BUTTON:
      return "togglebutton";
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_ENTRY:
      return "textbox";
    case ATSPI_ROLE_PASSWORD_TEXT:
      return "password";
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_BOX:
      return "list";
    case ATSPI_ROLE_LIST_ITEM:
      return "listitem";
    case ATSPI_ROLE_TABLE:
      return "table";
    case ATSPI_ROLE_TREE_TABLE:
    case ATSPI_ROLE_TREE:
      return "outline";
    case ATSPI_ROLE_TABLE_ROW:
      return "row";
    case ATSPI_ROLE_TABLE_CELL:
      return "cell";
    case ATSPI_ROLE_COLUMN_HEADER:
    case ATSPI_ROLE_TABLE_COLUMN_HEADER:
      return "columnheader";
    case ATSPI_ROLE_ROW_HEADER:
    case ATSPI_ROLE_TABLE_ROW_HEADER:
      return "rowheader";
    case ATSPI_ROLE_LINK:
      return "link";
    case ATSPI_ROLE_MENU_ITEM:
      return "menuitem";
    case ATSPI_ROLE_CHECK_BOX:
      return "checkbox";
    case ATSPI_ROLE_RADIO_BUTTON:
      return "radiobutton";
    case ATSPI_ROLE_COMBO_BOX:
      return "combobox";
    case ATSPI_ROLE_PAGE_TAB:
      return "tab";
    default:
      break;
  }
  std::string name = take_string(atspi_accessible_get_role_name(acc, &err));
  clear(err);
  name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
  name = field(name, kMaxShortChars);
  return name.empty() ? "unknown" : name;
}

std::optional<std::string> text_of(AtspiAccessible* acc) {
  Ref<AtspiText> text(atspi_accessible_get_text_iface(acc));
  if (!text) return std::nullopt;
  GError* err = nullptr;
  const gint count = atspi_text_get_character_count(text.get(), &err);
  if (err) {
    clear(err);
    return std::nullopt;
  }
  const gint end = std::min<gint>(count, static_cast<gint>(kMaxFieldChars));
  std::string s = take_string(atspi_text_get_text(text.get(), 0, end, &err));
  if (err) {
    clear(err);
    return std::nullopt;
  }
  return field(s, kMaxFieldChars);
}

std::optional<ScreenRect> bounds_of(AtspiAccessible* acc) {
  Ref<AtspiComponent> comp(atspi_accessible_get_component_iface(acc));
  if (!comp) return std::nullopt;
  GError* err = nullptr;
  AtspiRect* r = atspi_component_get_extents(comp.get(), ATSPI_COORD_TYPE_SCREEN, &err);
  if (err || !r) {
    clear(err);
    if (r) g_free(r);
    return std::nullopt;
  }
  ScreenRect out{r->x, r->y, r->width, r->height};
  g_free(r);
  return out;
}

// The name, or the names of the labels that label it.
std::string name_of(AtspiAccessible* acc) {
  GError* err = nullptr;
  std::string name = take_string(atspi_accessible_get_name(acc, &err));
  clear(err);
  if (!name.empty()) return field(name, kMaxFieldChars);
  GArray* relations = atspi_accessible_get_relation_set(acc, &err);
  clear(err);
  if (!relations) return {};
  for (guint i = 0; i < relations->len && name.empty(); ++i) {
    AtspiRelation* rel = g_array_index(relations, AtspiRelation*, i);
    if (atspi_relation_get_relation_type(rel) != ATSPI_RELATION_LABELLED_BY) continue;
    for (gint t = 0; t < atspi_relation_get_n_targets(rel); ++t) {
      Ref<AtspiAccessible> label(atspi_relation_get_target(rel, t));
      if (!label) continue;
      std::string part = take_string(atspi_accessible_get_name(label.get(), &err));
      clear(err);
      if (!part.empty()) name += (name.empty() ? "" : " ") + part;
    }
  }
  for (guint i = 0; i < relations->len; ++i) g_object_unref(g_array_index(relations, AtspiRelation*, i));
  g_array_free(relations, TRUE);
  return field(name, kMaxFieldChars);
}

struct Node {
  std::string id;
  std::string role;
  std::string name;
  std::optional<std::string> value;
  std::optional<ScreenRect> bounds;
  bool enabled = true;
  bool visible = false;
  bool editable = false;
  bool focused = false;
  std::vector<std::string> actions;
  std::optional<std::string> parent_id;
  Ref<AtspiAccessible> acc;
};

struct Tree {
  std::vector<Node> nodes;
  bool truncated = false;
  std::size_t bytes = 0;
};

json node_json(const Node& n);

void walk(AtspiAccessible* acc, const std::string& id, const std::optional<std::string>& parent, int depth,
          Tree& tree) {
  if (tree.nodes.size() >= kMaxNodes || tree.bytes >= kNodeBudgetBytes || depth > kMaxDepth) {
    tree.truncated = true;
    return;
  }
  GError* err = nullptr;
  Ref<AtspiStateSet> states(atspi_accessible_get_state_set(acc));
  const auto has = [&](AtspiStateType s) { return states && atspi_state_set_contains(states.get(), s); };
  // A subtree the user cannot see (another tab, a closed menu) is not part of the screen.
  if (depth > 0 && !has(ATSPI_STATE_SHOWING)) return;
  Node node;
  node.id = id;
  node.parent_id = parent;
  node.role = role_word(acc);
  node.name = name_of(acc);
  node.enabled = has(ATSPI_STATE_ENABLED) || has(ATSPI_STATE_SENSITIVE);
  node.editable = has(ATSPI_STATE_EDITABLE);
  node.focused = has(ATSPI_STATE_FOCUSED);
  node.bounds = bounds_of(acc);
  node.visible = has(ATSPI_STATE_SHOWING) && has(ATSPI_STATE_VISIBLE) && node.bounds &&
                 node.bounds->width > 0 && node.bounds->height > 0;
  if (node.editable) {
    node.value = text_of(acc);
  } else if (Ref<AtspiValue> value{atspi_accessible_get_value_iface(acc)}) {
    const double v = atspi_value_get_current_value(value.get(), &err);
    if (!err) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%g", v);
      node.value = buf;
    }
    clear(err);
  }
  if (Ref<AtspiAction> action{atspi_accessible_get_action_iface(acc)}) {
    const gint n = std::min(atspi_action_get_n_actions(action.get(), &err), 16);
    clear(err);
    for (gint i = 0; i < n; ++i) {
      std::string a = take_string(atspi_action_get_action_name(action.get(), i, &err));
      clear(err);
      std::transform(a.begin(), a.end(), a.begin(), [](unsigned char c) { return std::tolower(c); });
      a = field(a, kMaxShortChars);
      if (!a.empty()) node.actions.push_back(std::move(a));
    }
  }
  // The node as the reply writes it, and the comma before it.
  const std::size_t bytes = node_json(node).dump(-1, ' ', false, json::error_handler_t::replace).size() + 1;
  if (tree.bytes + bytes > kNodeBudgetBytes) {
    tree.truncated = true;
    return;
  }
  tree.bytes += bytes;
  node.acc.reset(static_cast<AtspiAccessible*>(g_object_ref(acc)));
  tree.nodes.push_back(std::move(node));
  const std::string self = id;
  const gint children = atspi_accessible_get_child_count(acc, &err);
  if (err) {
    clear(err);
    return;
  }
  // Once the reply is full no further child is read: each costs the application a call.
  for (gint i = 0; i < children && !tree.truncated; ++i) {
    Ref<AtspiAccessible> child(atspi_accessible_get_child_at_index(acc, i, &err));
    if (err || !child) {
      clear(err);
      continue;
    }
    walk(child.get(), self + "." + std::to_string(i), self, depth + 1, tree);
  }
}

// --- the window in front -----------------------------------------------------------------------

// The processor time process `pid` has used (user and system, in clock ticks); none when unknown.
std::optional<unsigned long long> cpu_ticks(long pid) {
  if (pid <= 0) return std::nullopt;
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
  if (!f) return std::nullopt;
  char buf[1024];
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // The name in parentheses may hold anything, blanks and parentheses too: fields follow the last ')'.
  const char* p = std::strrchr(buf, ')');
  if (!p) return std::nullopt;
  unsigned long long utime = 0, stime = 0;
  // state, ppid, pgrp, session, tty, tpgid, flags, minflt, cminflt, majflt, cmajflt, utime, stime
  if (std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
    return std::nullopt;
  return utime + stime;
}

struct Front {
  Ref<AtspiAccessible> app;
  Ref<AtspiAccessible> window;
  std::string application;
  long pid = 0;
  int window_index = -1;
  unsigned long xid = 0;
  std::optional<ScreenRect> x_rect;
};

double overlap(const ScreenRect& a, const ScreenRect& b) {
  const int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const int x1 = std::min(a.x + a.width, b.x + b.width), y1 = std::min(a.y + a.height, b.y + b.height);
  if (x1 <= x0 || y1 <= y0) return 0;
  return static_cast<double>(x1 - x0) * (y1 - y0);
}

// The accessible window in front: the one an application marks active, else the one of the X
// window in front (matched by process and position). An application that does not answer within
// the probe time is skipped and named in `unresponsive` (by process id); only when it owns the X
// window in front does it get the full call time once more (longer when it was busy, not hung).
std::expected<Front, std::string> find_front(const std::optional<X11Display>& display,
                                             std::vector<long>& unresponsive) {
  if (!start_atspi()) return std::unexpected("The accessibility bus is not reachable.");
  std::optional<X11Display::Foreground> xfg;
  if (display) xfg = display->foreground();
  Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
  if (!desktop) return std::unexpected("The accessibility bus is not reachable.");
  GError* err = nullptr;
  const gint apps = atspi_accessible_get_child_count(desktop.get(), &err);
  if (err) {
    clear(err);
    return std::unexpected("The accessibility bus is not reachable.");
  }
  std::optional<Front> active, by_pid;
  double best_overlap = -1;
  // False when the application did not answer.
  auto scan = [&](AtspiAccessible* app, long pid) {
    // Cached answers say nothing about whether it still answers: ask it.
    atspi_accessible_clear_cache(app);
    const gint windows = atspi_accessible_get_child_count(app, &err);
    if (err || windows < 0) {  // a call that timed out may say so only by its -1
      clear(err);
      return false;
    }
    for (gint w = 0; w < windows && !active; ++w) {
      Ref<AtspiAccessible> win(atspi_accessible_get_child_at_index(app, w, &err));
      if (err || !win) {
        clear(err);
        return false;
      }
      Ref<AtspiStateSet> states(atspi_accessible_get_state_set(win.get()));
      if (!states || !atspi_state_set_contains(states.get(), ATSPI_STATE_SHOWING)) continue;
      auto make = [&] {
        Front f;
        f.app.reset(static_cast<AtspiAccessible*>(g_object_ref(app)));
        f.window.reset(static_cast<AtspiAccessible*>(g_object_ref(win.get())));
        f.application = take_string(atspi_accessible_get_name(app, &err));
        clear(err);
        f.pid = pid;
        f.window_index = w;
        return f;
      };
      if (atspi_state_set_contains(states.get(), ATSPI_STATE_ACTIVE)) {
        active = make();
      } else if (xfg && xfg->pid != 0 && xfg->pid == pid) {
        auto b = bounds_of(win.get());
        const double o = b ? overlap(*b, xfg->rect) : 0;
        if (o > best_overlap) {
          best_overlap = o;
          by_pid = make();
        }
      }
    }
    return true;
  };
  struct Silent {
    Ref<AtspiAccessible> app;
    long pid;
    bool busy;  // it used processor time while it did not answer
  };
  std::vector<Silent> silent;
  atspi_set_timeout(kProbeTimeoutMs, -1);
  for (gint a = 0; a < apps && !active; ++a) {
    Ref<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), a, &err));
    if (err || !app) {
      clear(err);
      continue;
    }
    // Asked of the bus, not of the application.
    const long pid = static_cast<long>(atspi_accessible_get_process_id(app.get(), &err));
    clear(err);
    const auto before = cpu_ticks(pid);
    if (scan(app.get(), pid)) continue;
    const auto after = cpu_ticks(pid);
    silent.push_back(Silent{std::move(app), pid, before && after && *after > *before});
  }
  atspi_set_timeout(kCallTimeoutMs, kStartupTimeoutMs);
  for (auto& [app, pid, busy] : silent) {
    if (!active && !by_pid && xfg && xfg->pid != 0 && xfg->pid == pid) {
      if (busy) atspi_set_timeout(busy_foreground_timeout_ms(), kStartupTimeoutMs);
      const bool answered = scan(app.get(), pid);
      atspi_set_timeout(kCallTimeoutMs, kStartupTimeoutMs);
      if (answered) continue;
    }
    unresponsive.push_back(pid);
  }
  std::optional<Front> front = active ? std::move(active) : std::move(by_pid);
  if (!front) return std::unexpected("No application window is in front.");
  if (xfg && xfg->pid == front->pid) {
    front->xid = xfg->window;
    front->x_rect = xfg->rect;
  }
  front->application = field(front->application, kMaxShortChars);
  return std::move(*front);
}

json scope_of(const Front& f) {
  return json{{"application", f.application}, {"pid", f.pid}, {"window", f.window_index}, {"xid", f.xid}};
}

// --- the screenshot hash -----------------------------------------------------------------------

std::string hex(const unsigned char* bytes, std::size_t n) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// SHA-256 of the window's pixels. The focused text field is blanked in the picture and stands in
// the hash with its text instead: its blinking caret would otherwise move the hash between two looks
// at an unchanged screen.
std::string screen_hash(const std::optional<X11Display>& display, const ScreenRect& window, const Tree& tree,
                        const std::string& application, const std::string& title) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  auto feed = [&](std::string_view s) {
    const std::string len = std::to_string(s.size()) + ":";
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(len.data()), len.size());
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(s.data()), s.size());
  };
  feed("quorval-screen-1");
  feed(application);
  feed(title);
  const Node* focused_field = nullptr;
  for (const auto& n : tree.nodes) {
    if (n.focused && n.editable && n.bounds) focused_field = &n;
  }
  std::optional<X11Display::Pixels> pixels;
  if (display) pixels = display->grab(window);
  if (pixels) {
    if (focused_field) {
      const ScreenRect& f = *focused_field->bounds;
      for (int y = std::max(f.y, pixels->rect.y);
           y < std::min(f.y + f.height, pixels->rect.y + pixels->rect.height); ++y) {
        for (int x = std::max(f.x, pixels->rect.x);
             x < std::min(f.x + f.width, pixels->rect.x + pixels->rect.width); ++x) {
          const std::size_t at =
              (static_cast<std::size_t>(y - pixels->rect.y) * pixels->rect.width + (x - pixels->rect.x)) * 4;
          std::fill_n(pixels->bgrx.begin() + static_cast<std::ptrdiff_t>(at), 4, 0);
        }
      }
    }
    feed(std::to_string(pixels->rect.x) + "," + std::to_string(pixels->rect.y) + "," +
         std::to_string(pixels->rect.width) + "," + std::to_string(pixels->rect.height));
    // The unused fourth byte of each pixel may hold anything.
    for (std::size_t i = 3; i < pixels->bgrx.size(); i += 4) pixels->bgrx[i] = 0;
    crypto_hash_sha256_update(&st, pixels->bgrx.data(), pixels->bgrx.size());
  } else {
    // No pixels to be had (no X11): the tree alone says what the screen shows.
    for (const auto& n : tree.nodes) {
      feed(n.id + "|" + n.role + "|" + n.name + "|" + (n.value ? *n.value : "") +
           (n.bounds ? "|" + std::to_string(n.bounds->x) + "," + std::to_string(n.bounds->y) + "," +
                           std::to_string(n.bounds->width) + "," + std::to_string(n.bounds->height)
                     : ""));
    }
  }
  if (focused_field) feed(focused_field->value ? *focused_field->value : "");
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, digest);
  return hex(digest, sizeof digest);
}

json rect_json(const ScreenRect& r) {
  return json{{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}};
}

json node_json(const Node& n) {
  json j = {{"id", n.id},
            {"role", n.role},
            {"name", n.name.empty() ? json(nullptr) : json(n.name)},
            {"value", n.value ? json(*n.value) : json(nullptr)},
            {"bounds", n.bounds ? rect_json(*n.bounds) : json(nullptr)},
            {"enabled", n.enabled},
            {"visible", n.visible},
            {"editable", n.editable},
            {"focused", n.focused},
            {"actions", n.actions},
            {"parent_id", n.parent_id ? json(*n.parent_id) : json(nullptr)}};
  return j;
}

struct Seen {
  Front front;
  Tree tree;
  std::string title;
  ScreenRect window;
  std::vector<long> unresponsive;  // applications skipped for not answering
};

std::expected<Seen, std::string> look(const std::optional<X11Display>& display) {
  Seen seen;
  auto front = find_front(display, seen.unresponsive);
  if (!front) return std::unexpected(front.error());
  seen.front = std::move(*front);
  GError* err = nullptr;
  seen.title = field(take_string(atspi_accessible_get_name(seen.front.window.get(), &err)), kMaxFieldChars);
  clear(err);
  walk(seen.front.window.get(), "0", std::nullopt, 0, seen.tree);
  if (auto b = bounds_of(seen.front.window.get()); b && b->width > 0 && b->height > 0) {
    seen.window = *b;
  } else if (seen.front.x_rect) {
    seen.window = *seen.front.x_rect;
  }
  return seen;
}

const Node* focused_node(const Tree& tree) {
  const Node* out = nullptr;
  for (const auto& n : tree.nodes) {
    if (n.focused) out = &n;  // the deepest focused node wins
  }
  return out;
}

// --- input ------------------------------------------------------------------------------------

// After synthetic input: the application handles X events and answers accessibility calls on the
// same main loop, so two answered calls after the server has taken the events mean it has seen them.
void settle(X11Display& x, const Front& front) {
  x.sync();
  for (int i = 0; i < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    GError* err = nullptr;
    g_free(atspi_accessible_get_name(front.window.get(), &err));
    clear(err);
    if (front.window) atspi_accessible_clear_cache(front.window.get());
  }
}

const Node* editable_at(const Tree& tree, double x, double y) {
  const Node* found = nullptr;
  for (const auto& n : tree.nodes) {
    if (n.editable && n.visible && n.bounds && n.bounds->contains(x, y)) found = &n;  // topmost: the last
  }
  return found;
}

bool same_value(const json& expected, const std::optional<std::string>& actual) {
  if (expected.is_null()) return !actual.has_value();
  return expected.is_string() && actual && expected.get<std::string>() == *actual;
}

double number(const json& action, const char* key) {
  auto it = action.find(key);
  return it != action.end() && it->is_number() ? it->get<double>() : std::nan("");
}

}  // namespace

DesktopCapabilities desktop_capabilities() {
  DesktopCapabilities caps;
  const SessionKind kind = session_kind();
  caps.session = kind == SessionKind::x11 ? "x11" : kind == SessionKind::wayland ? "wayland" : "none";
  if (start_atspi()) {
    Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
    GError* err = nullptr;
    if (desktop) {
      atspi_accessible_get_child_count(desktop.get(), &err);
      caps.accessibility = err == nullptr;
      clear(err);
    }
  }
  if (auto display = X11Display::open()) {
    caps.screen_capture = display->grab(ScreenRect{0, 0, 1, 1}).has_value();
    caps.input = display->has_xtest();
  }
  return caps;
}

json observe_reply() {
  const auto display = X11Display::open();
  auto seen = look(display);
  if (!seen) return failure(seen.error());
  const Node* focused = focused_node(seen->tree);
  std::optional<std::string> focused_value;
  if (focused) focused_value = focused->editable ? focused->value : text_of(focused->acc.get());
  std::string visible;
  std::size_t visible_chars = 0, visible_bytes = 2;
  for (const auto& n : seen->tree.nodes) {
    if (!n.visible) continue;
    for (const std::string* part : {&n.name, n.value ? &*n.value : nullptr}) {
      if (!part || part->empty() || visible_chars >= kMaxVisibleTextChars) continue;
      if (visible_bytes >= kMaxVisibleTextBytes) continue;
      if (!visible.empty()) visible += '\n';
      visible += *part;
      for (unsigned char c : *part) visible_chars += (c & 0xc0) != 0x80;
      visible_bytes += written_bytes(*part) - 1;
    }
  }
  json nodes = json::array();
  for (const auto& n : seen->tree.nodes) nodes.push_back(node_json(n));
  json context = {{"application", seen->front.application},
                  {"window_title", seen->title.empty() ? json(nullptr) : json(seen->title)},
                  {"focused_role", focused ? json(focused->role) : json(nullptr)},
                  {"focused_value", focused_value ? json(*focused_value) : json(nullptr)},
                  {"visible_text", field(visible, kMaxVisibleTextChars, kMaxVisibleTextBytes)}};
  json result = {{"context", std::move(context)},
                 {"nodes", std::move(nodes)},
                 {"nodes_truncated", seen->tree.truncated},
                 {"ocr_blocks", json::array()},
                 {"scope", scope_of(seen->front)},
                 {"screenshot_hash",
                  screen_hash(display, seen->window, seen->tree, seen->front.application, seen->title)},
                 {"unresponsive_applications", seen->unresponsive},
                 {"window_bounds", rect_json(seen->window)}};
  return success(std::move(result));
}

json act_reply(const json& request) {
  if (session_kind() == SessionKind::wayland)
    return failure("Native input is not available in a Wayland session.");
  auto display = X11Display::open();
  if (!display || !display->has_xtest()) return failure("Native input is not available on this display.");
  const auto action_it = request.find("action");
  if (action_it == request.end() || !action_it->is_object()) return failure("Malformed action.");
  const json& action = *action_it;
  const std::string kind =
      action.contains("kind") && action["kind"].is_string() ? action["kind"].get<std::string>() : "";

  auto seen = look(display);
  if (!seen) return failure(seen.error());
  // The scope says which window the action was decided on; input goes nowhere else.
  if (!request.contains("scope") || request["scope"] != scope_of(seen->front)) {
    return failure("The foreground window changed since it was observed.");
  }
  const ScreenRect& win = seen->window;
  const bool replace =
      action.contains("replace") && action["replace"].is_boolean() && action["replace"].get<bool>();
  const std::string value =
      action.contains("value") && action["value"].is_string() ? action["value"].get<std::string>() : "";
  // Keystrokes go wherever the keyboard focus is: text is typed only when that is the observed
  // window, never into a window that came to the front in between.
  auto keys_reach_front = [&](X11Display& x) {
    return seen->front.xid == 0 || x.keyboard_window() == seen->front.xid;
  };
  auto write = [&](X11Display& x) {
    if (!keys_reach_front(x)) return false;
    bool ok = x.key_chord(replace ? "ctrl+a" : "ctrl+End");
    if (ok && replace && value.empty()) ok = x.key_chord("BackSpace");
    if (ok && !value.empty()) ok = x.type_text(value);
    return ok;
  };

  bool ok = true;
  if (kind == "click") {
    const double x = number(action, "x"), y = number(action, "y");
    if (std::isnan(x) || std::isnan(y)) return failure("Malformed action.");
    if (!win.contains(x, y)) return failure("The point lies outside the foreground window.");
    const int count = action.contains("count") && action["count"].is_number_unsigned()
                          ? static_cast<int>(std::min<std::uint64_t>(action["count"].get<std::uint64_t>(), 3))
                          : 1;
    ok = display->click(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)), count);
  } else if (kind == "type") {
    const Node* focused = focused_node(seen->tree);
    if (!focused || !focused->editable) return failure("No text field has the focus.");
    if (action.contains("expected_value") && !same_value(action["expected_value"], focused->value)) {
      return failure("The focused field changed since it was observed.");
    }
    if (!keys_reach_front(*display)) return failure("The observed window does not have the keyboard focus.");
    ok = write(*display);
  } else if (kind == "type_into") {
    const double x = number(action, "x"), y = number(action, "y");
    if (std::isnan(x) || std::isnan(y)) return failure("Malformed action.");
    const Node* field = editable_at(seen->tree, x, y);
    if (!field) return failure("No field at that point.");
    if (action.contains("expected_value") && !same_value(action["expected_value"], field->value)) {
      return failure("The field changed since it was observed.");
    }
    if (!display->click(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)), 1)) {
      return failure("The display refused the synthetic input.");
    }
    settle(*display, seen->front);
    if (!keys_reach_front(*display)) return failure("The observed window does not have the keyboard focus.");
    ok = write(*display);
  } else if (kind == "key") {
    if (value.empty()) return failure("Malformed action.");
    if (!keys_reach_front(*display)) return failure("The observed window does not have the keyboard focus.");
    ok = display->key_chord(value);
    if (!ok) return failure("Unknown key.");
  } else if (kind == "scroll") {
    const int amount =
        action.contains("amount") && action["amount"].is_number_integer()
            ? static_cast<int>(std::clamp<std::int64_t>(action["amount"].get<std::int64_t>(), -100, 100))
            : 0;
    if (amount == 0) return failure("Malformed action.");
    // At the window's centre, so the wheel turns over the window that was observed.
    ok = display->scroll(win.x + win.width / 2, win.y + win.height / 2, amount);
  } else {
    return failure("Unsupported action.");
  }
  if (!ok) return failure("The display refused the synthetic input.");
  settle(*display, seen->front);
  return success(nullptr);
}

}  // namespace quorval::native
