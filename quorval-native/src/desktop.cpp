#include "desktop.h"

#include <atspi/atspi-constants.h>
#include <gio/gio.h>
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

#include "core/identifier_match.h"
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

struct VariantDeleter {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

struct ErrorDeleter {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};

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

// --- the accessibility bus ---------------------------------------------------------------------

// Every call to an application is bounded: a hung application must not hang the helper. While the
// window in front is looked for, each application gets a short time to answer, so one that hangs
// (or eight) costs a fraction of a second instead of the whole observation.
constexpr int kCallTimeoutMs = 2000;
constexpr int kProbeTimeoutMs = 400;
constexpr int kStartupTimeoutMs = 5000;
// A container with more children than this is read one child at a time, so the walk can stop once
// the reply is full; fewer come in one call (a reply of at most a few megabytes).
constexpr gint kChildrenInOneCall = 50000;

// The window in front may belong to an application that is slow but alive: a window of many
// thousands of controls keeps it busy for seconds. One that worked through its probe time (its
// processor time grew) is busy, not hung: its second try waits for it as long as the watchdog
// leaves, less the time its window then takes to read, so a slow answer is read rather than
// reported as no window in front. A stopped or deadlocked one uses no processor time and gets the
// usual call time. Asking a busy one again and again would only queue more work behind its answer.
constexpr auto kBusyForegroundReserve = std::chrono::milliseconds(2500);
constexpr int kMaxBusyForegroundTimeoutMs = 60000;

int busy_foreground_timeout_ms() {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      watchdog_deadline() - std::chrono::steady_clock::now() - kBusyForegroundReserve);
  return static_cast<int>(
      std::clamp<std::chrono::milliseconds::rep>(left.count(), kCallTimeoutMs, kMaxBusyForegroundTimeoutMs));
}

// An accessible object: its application's name on the bus and its object path there.
struct Obj {
  std::string bus;
  std::string path;
  bool operator==(const Obj&) const = default;
};

std::string string_of(const Variant& v) {
  return v ? std::string(g_variant_get_string(v.get(), nullptr)) : "";
}

// The one string a reply of "(s)" holds.
std::string reply_string(const Variant& reply) {
  if (!reply) return {};
  return string_of(Variant(g_variant_get_child_value(reply.get(), 0)));
}

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kComponent = "org.a11y.atspi.Component";
constexpr const char* kText = "org.a11y.atspi.Text";
constexpr const char* kValue = "org.a11y.atspi.Value";
constexpr const char* kAction = "org.a11y.atspi.Action";
const Obj kRegistryRoot{"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"};

// The tree is read with plain calls on the accessibility bus, each with its own time-out, and only
// what the observation shows is asked for. An application is never asked for its private bus
// address (nor its cache), which a general accessibility library asks of each one on first
// contact: answering it makes a GTK application start describing its whole tree to the new reader,
// seconds of work for a window of many thousand controls, which every later call then waits behind
// and which each new helper process would pay again.
class A11yBus {
 public:
  // The bus, connected once per process; null when it cannot be reached. `display`, when the caller
  // has one open, is where the bus's published address is read, instead of a connection of its own.
  static A11yBus* get(const std::optional<X11Display>* display = nullptr) {
    static A11yBus* bus = [display]() -> A11yBus* {
      GDBusConnection* c = connect(display);
      return c ? new A11yBus(c) : nullptr;
    }();
    return bus;
  }

  void set_timeout(int ms) { timeout_ms_ = ms; }
  int timeout() const { return timeout_ms_; }
  GDBusConnection* connection() const { return conn_; }

  // One call and its reply of `reply_type`; empty on any failure, a time-out included.
  Variant call(const Obj& o, const char* iface, const char* method, GVariant* args, const char* reply_type,
               std::optional<int> timeout_ms = std::nullopt) const {
    GError* raw = nullptr;
    GVariant* v = g_dbus_connection_call_sync(conn_, o.bus.c_str(), o.path.c_str(), iface, method, args,
                                              G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                              timeout_ms.value_or(timeout_ms_), nullptr, &raw);
    std::unique_ptr<GError, ErrorDeleter> err(raw);
    return Variant(v);
  }

  // The value of a property, of `type`; empty when unread or of another type.
  Variant property(const Obj& o, const char* iface, const char* name, const char* type) const {
    Variant reply =
        call(o, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name), "(v)");
    if (!reply) return {};
    Variant value(g_variant_get_child_value(reply.get(), 0));
    Variant inner(g_variant_get_variant(value.get()));
    if (!g_variant_is_of_type(inner.get(), G_VARIANT_TYPE(type))) return {};
    return inner;
  }

 private:
  explicit A11yBus(GDBusConnection* c) : conn_(c) {}

  // Where the accessibility bus is, as the session says it: its environment, the display's root
  // window, then the session bus's launcher, in that order.
  static std::string address(const std::optional<X11Display>* open_display) {
    if (const char* env = std::getenv("AT_SPI_BUS_ADDRESS"); env && *env) return env;
    const std::optional<X11Display> own =
        open_display == nullptr ? X11Display::open() : std::optional<X11Display>();
    const std::optional<X11Display>& display = open_display ? *open_display : own;
    if (display) {
      if (std::string published = display->accessibility_bus_address(); !published.empty()) return published;
    }
    GError* raw = nullptr;
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    std::unique_ptr<GError, ErrorDeleter> err(raw);
    if (!session) return {};
    raw = nullptr;
    Variant reply(g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                              "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                              G_DBUS_CALL_FLAGS_NONE, kStartupTimeoutMs, nullptr, &raw));
    err.reset(raw);
    g_object_unref(session);
    return reply_string(reply);
  }

  static GDBusConnection* connect(const std::optional<X11Display>* display) {
    const std::string where = address(display);
    if (where.empty()) return nullptr;
    GError* raw = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        where.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw);
    std::unique_ptr<GError, ErrorDeleter> err(raw);
    return c;
  }

  GDBusConnection* conn_;
  int timeout_ms_ = kCallTimeoutMs;
};

// The objects an array of references (a(so)) names, at most the first `max`.
std::vector<Obj> references(GVariant* array, std::size_t max) {
  std::vector<Obj> out;
  out.reserve(std::min<std::size_t>(g_variant_n_children(array), max));
  GVariantIter it;
  g_variant_iter_init(&it, array);
  const gchar* bus = nullptr;
  const gchar* path = nullptr;
  while (out.size() < max && g_variant_iter_next(&it, "(&s&o)", &bus, &path)) out.push_back(Obj{bus, path});
  return out;
}

// The object's states as the bus carries them (bit n of the first two words is state n); none when
// it did not answer.
struct States {
  std::uint64_t bits = 0;
  bool has(AtspiStateType s) const { return (bits >> static_cast<unsigned>(s)) & 1; }
};
States states_from(const Variant& reply) {
  States out;
  if (!reply) return out;
  Variant words(g_variant_get_child_value(reply.get(), 0));
  const std::size_t n = std::min<std::size_t>(g_variant_n_children(words.get()), 2);
  for (std::size_t i = 0; i < n; ++i) {
    guint32 w = 0;
    g_variant_get_child(words.get(), i, "u", &w);
    out.bits |= static_cast<std::uint64_t>(w) << (32 * i);
  }
  return out;
}

States states_of(const A11yBus& bus, const Obj& o) {
  return states_from(bus.call(o, kAccessible, "GetState", nullptr, "(au)"));
}

// The states of each of `objs`, asked with many calls in flight at once: on a busy machine each
// answer waits for the application, the bus and the helper to be scheduled in turn, and a
// container of thousands of children would pay that once per child. Few enough are in flight for
// the bus's limit on a caller's pending calls; once one goes unanswered no further one is sent,
// and those unread are empty.
std::vector<States> states_of_all(const A11yBus& bus, const std::vector<Obj>& objs, std::size_t from,
                                  std::size_t to) {
  constexpr std::size_t kInFlight = 64;
  struct Batch {
    std::vector<States> out;
    std::size_t pending = 0;
    bool gave_up = false;
  } batch;
  batch.out.resize(to - from);
  struct Call {
    Batch* batch;
    std::size_t index;
  };
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  const auto on_reply = [](GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Call> call(static_cast<Call*>(data));
    GError* raw = nullptr;
    Variant reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
    std::unique_ptr<GError, ErrorDeleter> err(raw);
    if (reply) call->batch->out[call->index] = states_from(reply);
    if (err && g_error_matches(err.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) call->batch->gave_up = true;
    --call->batch->pending;
  };
  std::size_t next = from;
  while ((next < to && !batch.gave_up) || batch.pending > 0) {
    for (; next < to && !batch.gave_up && batch.pending < kInFlight; ++next) {
      g_dbus_connection_call(bus.connection(), objs[next].bus.c_str(), objs[next].path.c_str(), kAccessible,
                             "GetState", nullptr, G_VARIANT_TYPE("(au)"), G_DBUS_CALL_FLAGS_NONE,
                             bus.timeout(), nullptr, on_reply, new Call{&batch, next - from});
      ++batch.pending;
    }
    g_main_context_iteration(context, TRUE);
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return std::move(batch.out);
}

// The object's children in one call, in order; none when it did not answer (within `timeout_ms`
// when given).
std::optional<std::vector<Obj>> children_of(const A11yBus& bus, const Obj& o,
                                            std::optional<int> timeout_ms = std::nullopt) {
  Variant reply = bus.call(o, kAccessible, "GetChildren", nullptr, "(a(so))", timeout_ms);
  if (!reply) return std::nullopt;
  return references(Variant(g_variant_get_child_value(reply.get(), 0)).get(), kChildrenInOneCall);
}

// The child at `index`, asked alone; empty when unread.
std::optional<Obj> child_at(const A11yBus& bus, const Obj& o, gint index) {
  Variant reply = bus.call(o, kAccessible, "GetChildAtIndex", g_variant_new("(i)", index), "((so))");
  if (!reply) return std::nullopt;
  Variant ref(g_variant_get_child_value(reply.get(), 0));
  const gchar* name = nullptr;
  const gchar* path = nullptr;
  g_variant_get(ref.get(), "(&s&o)", &name, &path);
  return Obj{name, path};
}

gint child_count(const A11yBus& bus, const Obj& o) {
  Variant count = bus.property(o, kAccessible, "ChildCount", "i");
  return count ? g_variant_get_int32(count.get()) : -1;
}

std::vector<std::string> interfaces_of(const A11yBus& bus, const Obj& o) {
  std::vector<std::string> out;
  Variant reply = bus.call(o, kAccessible, "GetInterfaces", nullptr, "(as)");
  if (!reply) return out;
  Variant list(g_variant_get_child_value(reply.get(), 0));
  GVariantIter it;
  g_variant_iter_init(&it, list.get());
  const gchar* s = nullptr;
  while (g_variant_iter_next(&it, "&s", &s)) out.emplace_back(s);
  return out;
}

std::string name_property(const A11yBus& bus, const Obj& o) {
  return string_of(bus.property(o, kAccessible, "Name", "s"));
}

// --- AT-SPI reading ---------------------------------------------------------------------------

// Roles in the words the operator's perception uses; others keep AT-SPI's name without blanks.
std::string role_word(const A11yBus& bus, const Obj& o) {
  Variant reply = bus.call(o, kAccessible, "GetRole", nullptr, "(u)");
  guint32 role = ATSPI_ROLE_INVALID;
  if (reply) g_variant_get(reply.get(), "(u)", &role);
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
  std::string name = reply_string(bus.call(o, kAccessible, "GetRoleName", nullptr, "(s)"));
  name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
  name = field(name, kMaxShortChars);
  return name.empty() ? "unknown" : name;
}

std::optional<std::string> text_of(const A11yBus& bus, const Obj& o) {
  Variant count = bus.property(o, kText, "CharacterCount", "i");
  if (!count) return std::nullopt;
  const gint end = std::clamp<gint>(g_variant_get_int32(count.get()), 0, static_cast<gint>(kMaxFieldChars));
  Variant reply = bus.call(o, kText, "GetText", g_variant_new("(ii)", 0, end), "(s)");
  if (!reply) return std::nullopt;
  return field(reply_string(reply), kMaxFieldChars);
}

std::optional<ScreenRect> bounds_of(const A11yBus& bus, const Obj& o) {
  Variant reply =
      bus.call(o, kComponent, "GetExtents", g_variant_new("(u)", ATSPI_COORD_TYPE_SCREEN), "((iiii))");
  if (!reply) return std::nullopt;
  ScreenRect r;
  g_variant_get(reply.get(), "((iiii))", &r.x, &r.y, &r.width, &r.height);
  return r;
}

// The name, or the names of the labels that label it.
std::string name_of(const A11yBus& bus, const Obj& o) {
  std::string name = name_property(bus, o);
  if (!name.empty()) return field(name, kMaxFieldChars);
  Variant reply = bus.call(o, kAccessible, "GetRelationSet", nullptr, "(a(ua(so)))");
  if (!reply) return {};
  Variant relations(g_variant_get_child_value(reply.get(), 0));
  const std::size_t n = g_variant_n_children(relations.get());
  for (std::size_t i = 0; i < n && name.empty(); ++i) {
    Variant relation(g_variant_get_child_value(relations.get(), i));
    guint32 type = 0;
    g_variant_get_child(relation.get(), 0, "u", &type);
    if (type != ATSPI_RELATION_LABELLED_BY) continue;
    Variant targets(g_variant_get_child_value(relation.get(), 1));
    for (const Obj& label : references(targets.get(), 16)) {
      std::string part = name_property(bus, label);
      if (!part.empty()) name += (name.empty() ? "" : " ") + part;
    }
  }
  return field(name, kMaxFieldChars);
}

// One of the object's attributes (GetAttributes, a{ss}); empty when unread.
std::string attribute_of(const A11yBus& bus, const Obj& o, const char* key) {
  Variant reply = bus.call(o, kAccessible, "GetAttributes", nullptr, "(a{ss})");
  if (!reply) return {};
  Variant map(g_variant_get_child_value(reply.get(), 0));
  const gchar* value = nullptr;
  if (!g_variant_lookup(map.get(), key, "&s", &value) || !value) return {};
  return field(value, kMaxShortChars);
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
  std::string landmark;  // a landmark's kind ("main", "navigation", ...), as the page marks it
  int depth = 0;
  Obj obj;
};

struct Tree {
  std::vector<Node> nodes;
  bool truncated = false;
  std::size_t bytes = 0;
};

json node_json(const Node& n);

void walk(const A11yBus& bus, const Obj& o, const States& states, const std::string& id,
          const std::optional<std::string>& parent, int depth, Tree& tree) {
  if (tree.nodes.size() >= kMaxNodes || tree.bytes >= kNodeBudgetBytes || depth > kMaxDepth) {
    tree.truncated = true;
    return;
  }
  // A subtree the user cannot see (another tab, a closed menu) is not part of the screen.
  if (depth > 0 && !states.has(ATSPI_STATE_SHOWING)) return;
  const std::vector<std::string> ifaces = interfaces_of(bus, o);
  const auto has_iface = [&](const char* name) {
    return std::find(ifaces.begin(), ifaces.end(), name) != ifaces.end();
  };
  Node node;
  node.id = id;
  node.parent_id = parent;
  node.role = role_word(bus, o);
  node.name = name_of(bus, o);
  node.enabled = states.has(ATSPI_STATE_ENABLED) || states.has(ATSPI_STATE_SENSITIVE);
  node.editable = states.has(ATSPI_STATE_EDITABLE);
  node.focused = states.has(ATSPI_STATE_FOCUSED);
  node.depth = depth;
  if (node.role == "landmark") node.landmark = attribute_of(bus, o, "xml-roles");
  if (has_iface(kComponent)) node.bounds = bounds_of(bus, o);
  node.visible = states.has(ATSPI_STATE_SHOWING) && states.has(ATSPI_STATE_VISIBLE) && node.bounds &&
                 node.bounds->width > 0 && node.bounds->height > 0;
  if (node.editable) {
    if (has_iface(kText)) node.value = text_of(bus, o);
  } else if (has_iface(kValue)) {
    if (Variant v = bus.property(o, kValue, "CurrentValue", "d")) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%g", g_variant_get_double(v.get()));
      node.value = buf;
    }
  }
  if (has_iface(kAction)) {
    Variant count = bus.property(o, kAction, "NActions", "i");
    const gint n = count ? std::min(g_variant_get_int32(count.get()), 16) : 0;
    for (gint i = 0; i < n; ++i) {
      std::string a = reply_string(bus.call(o, kAction, "GetName", g_variant_new("(i)", i), "(s)"));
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
  node.obj = o;
  tree.nodes.push_back(std::move(node));
  const std::string self = id;
  const gint count = child_count(bus, o);
  // All children in one call where the reply stays small: each lookup of a single child costs the
  // application as much as listing them all (GTK builds the whole list for either).
  // Their states are asked a slice at a time, so few are asked once the reply is full.
  if (count > 0 && count <= kChildrenInOneCall) {
    constexpr std::size_t kSlice = 512;
    // Listing thousands takes the application seconds (more on a busy machine), and it has just
    // answered: it may take what the watchdog leaves.
    const auto children = children_of(bus, o, std::max(kCallTimeoutMs, busy_foreground_timeout_ms()));
    for (std::size_t from = 0; children && from < children->size() && !tree.truncated; from += kSlice) {
      const std::size_t to = std::min(children->size(), from + kSlice);
      const std::vector<States> states_of_children = states_of_all(bus, *children, from, to);
      for (std::size_t i = from; i < to && !tree.truncated; ++i)
        walk(bus, (*children)[i], states_of_children[i - from], self + "." + std::to_string(i), self,
             depth + 1, tree);
    }
    return;
  }
  // Too many to list at once: one at a time, and once the reply is full no further child is read.
  for (gint i = 0; i < count && !tree.truncated; ++i) {
    if (auto child = child_at(bus, o, i))
      walk(bus, *child, states_of(bus, *child), self + "." + std::to_string(i), self, depth + 1, tree);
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

// The process behind a name on the bus, as the bus knows it; 0 when unknown.
long process_of(const A11yBus& bus, const std::string& name) {
  Variant reply = bus.call(Obj{"org.freedesktop.DBus", "/org/freedesktop/DBus"}, "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), "(u)");
  guint32 pid = 0;
  if (reply) g_variant_get(reply.get(), "(u)", &pid);
  return static_cast<long>(pid);
}

struct Front {
  Obj app;
  Obj window;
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
  A11yBus* bus = A11yBus::get(&display);
  if (!bus) return std::unexpected("The accessibility bus is not reachable.");
  std::optional<X11Display::Foreground> xfg;
  if (display) xfg = display->foreground();
  bus->set_timeout(kCallTimeoutMs);
  const auto apps = children_of(*bus, kRegistryRoot);
  if (!apps) return std::unexpected("The accessibility bus is not reachable.");
  std::optional<Front> active, by_pid;
  double best_overlap = -1;
  // False when the application did not answer.
  auto scan = [&](const Obj& app, long pid) {
    const gint count = child_count(*bus, app);
    if (count < 0) return false;
    // An application's children are its windows: few, but nothing says so.
    const auto windows = count <= kChildrenInOneCall ? children_of(*bus, app) : std::nullopt;
    if (!windows) return false;
    for (std::size_t w = 0; w < windows->size() && !active; ++w) {
      const Obj& win = (*windows)[w];
      const States states = states_of(*bus, win);
      if (!states.has(ATSPI_STATE_SHOWING)) continue;
      auto make = [&] {
        Front f;
        f.app = app;
        f.window = win;
        f.application = name_property(*bus, app);
        f.pid = pid;
        f.window_index = static_cast<int>(w);
        return f;
      };
      if (states.has(ATSPI_STATE_ACTIVE)) {
        active = make();
      } else if (xfg && xfg->pid != 0 && xfg->pid == pid) {
        auto b = bounds_of(*bus, win);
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
    Obj app;
    long pid;
    bool busy;  // it used processor time while it did not answer
  };
  std::vector<Silent> silent;
  bus->set_timeout(kProbeTimeoutMs);
  for (std::size_t a = 0; a < apps->size() && !active; ++a) {
    const Obj& app = (*apps)[a];
    // Asked of the bus, not of the application.
    const long pid = process_of(*bus, app.bus);
    const auto before = cpu_ticks(pid);
    if (scan(app, pid)) continue;
    const auto after = cpu_ticks(pid);
    silent.push_back(Silent{app, pid, before && after && *after > *before});
  }
  bus->set_timeout(kCallTimeoutMs);
  bool front_silent = false;  // the X window in front is an application's that did not answer
  for (auto& [app, pid, busy] : silent) {
    if (!active && !by_pid && xfg && xfg->pid != 0 && xfg->pid == pid) {
      if (busy) bus->set_timeout(busy_foreground_timeout_ms());
      const bool answered = scan(app, pid);
      bus->set_timeout(kCallTimeoutMs);
      if (answered) continue;
      front_silent = true;
    }
    unresponsive.push_back(pid);
  }
  std::optional<Front> front = active ? std::move(active) : std::move(by_pid);
  // A window that is there but did not answer is not said to be missing.
  if (!front && front_silent) return std::unexpected("The window in front did not answer in time.");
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

// A SHA-256 over length-prefixed parts, so that two parts can never read as one.
class PartsDigest {
 public:
  PartsDigest() { crypto_hash_sha256_init(&st_); }
  void feed(std::string_view s) {
    const std::string len = std::to_string(s.size()) + ":";
    raw(reinterpret_cast<const unsigned char*>(len.data()), len.size());
    raw(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  }
  void raw(const unsigned char* bytes, std::size_t n) { crypto_hash_sha256_update(&st_, bytes, n); }
  std::string hex_digest() {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&st_, digest);
    return hex(digest, sizeof digest);
  }

 private:
  crypto_hash_sha256_state st_;
};

// SHA-256 of the window's pixels. The focused text field is blanked in the picture and stands in
// the hash with its text instead: its blinking caret would otherwise move the hash between two looks
// at an unchanged screen.
std::string screen_hash(const std::optional<X11Display>& display, const ScreenRect& window, const Tree& tree,
                        const std::string& application, const std::string& title) {
  PartsDigest digest;
  auto feed = [&](std::string_view s) { digest.feed(s); };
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
    digest.raw(pixels->bgrx.data(), pixels->bgrx.size());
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
  return digest.hex_digest();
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
  const A11yBus& bus = *A11yBus::get();
  seen.title = field(name_property(bus, seen.front.window), kMaxFieldChars);
  walk(bus, seen.front.window, states_of(bus, seen.front.window), "0", std::nullopt, 0, seen.tree);
  if (auto b = bounds_of(bus, seen.front.window); b && b->width > 0 && b->height > 0) {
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

// --- the record region --------------------------------------------------------------------------

// What the window shows of the record it is open on: its content without the parts that name other
// patients or other places (lists, trees and tables such as a sidebar or a patient picker, menus,
// tool and tab bars, navigation and side landmarks), without the window's title, and without what
// fields hold (a search box holds what someone typed, not whose record this is).
bool outside_record(const Node& n) {
  static constexpr std::string_view kRoles[] = {
      "list",     "listitem",    "outline",     "table",   "combobox", "menuitem",  "menu",
      "menubar",  "popupmenu",   "pagetablist", "toolbar", "statusbar", "tree",     "treeitem"};
  if (std::find(std::begin(kRoles), std::end(kRoles), n.role) != std::end(kRoles)) return true;
  // A page's own header (banner) often carries the patient's banner; navigation, side, search and
  // footer landmarks, and those of a kind not known here, are not the record.
  if (n.role == "landmark")
    return n.landmark != "main" && n.landmark != "region" && n.landmark != "form" && n.landmark != "banner";
  return false;
}

// The visible nodes of the record region, in the tree's order.
std::vector<const Node*> record_nodes(const Tree& tree) {
  std::vector<const Node*> out;
  std::vector<std::string_view> excluded;  // ids whose subtrees are outside
  auto inside_excluded = [&](const Node& n) {
    for (std::string_view id : excluded)
      if (n.id.size() > id.size() && n.id.compare(0, id.size(), id) == 0 && n.id[id.size()] == '.') return true;
    return false;
  };
  for (const auto& n : tree.nodes) {
    if (inside_excluded(n)) continue;
    if (outside_record(n)) {
      excluded.push_back(n.id);
      continue;
    }
    if (n.visible && n.depth > 0) out.push_back(&n);
  }
  return out;
}

std::string record_text(const std::vector<const Node*>& region) {
  std::string text;
  for (const Node* n : region) {
    if (n->name.empty()) continue;
    if (!text.empty()) text += '\n';
    text += n->name;
    if (!n->editable && n->value && !n->value->empty()) text += '\n' + *n->value;
  }
  return field(text, kMaxVisibleTextChars, kMaxVisibleTextBytes);
}

// SHA-256 of what the region shows, fields' text included: another record opened in the same window
// (same title, same empty fields) gives another digest.
std::string record_hash(const std::string& application, const std::vector<const Node*>& region) {
  PartsDigest digest;
  auto feed = [&](std::string_view s) { digest.feed(s); };
  feed("quorval-record-1");
  feed(application);
  for (const Node* n : region) {
    feed(n->role);
    feed(n->name);
    feed(n->value ? "=" + *n->value : "-");
  }
  return digest.hex_digest();
}

constexpr const char* kRecordChanged =
    "The patient record on the screen changed since it was verified; nothing was sent.";
constexpr const char* kRecordNotShown =
    "Two of the patient's identifiers are not shown in the record on the screen; nothing was sent.";

// Why input may not go to the window now, or nothing: it acts only on the record region the
// operator verified, still showing two of the identifiers it verified there.
std::optional<std::string> record_refusal(const json& request, const Seen& seen) {
  const auto it = request.find("record");
  if (it == request.end() || !it->is_object()) return kRecordNotShown;
  const json& record = *it;
  const auto region = record_nodes(seen.tree);
  const auto hash = record.find("hash");
  if (hash == record.end() || !hash->is_string() ||
      hash->get<std::string>() != record_hash(seen.front.application, region))
    return kRecordChanged;
  const auto ids = record.find("identifiers");
  if (ids == record.end() || !ids->is_array()) return kRecordNotShown;
  core::IdentifierMatch match(record_text(region));
  for (const auto& v : *ids)
    if (v.is_string()) match.shows(v.get<std::string>());
  if (match.shown() < 2) return kRecordNotShown;
  return std::nullopt;
}

// --- input ------------------------------------------------------------------------------------

// After synthetic input: the application handles X events and answers accessibility calls on the
// same main loop, so two answered calls after the server has taken the events mean it has seen them.
void settle(X11Display& x, const Front& front) {
  x.sync();
  for (int i = 0; i < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    if (const A11yBus* bus = A11yBus::get()) name_property(*bus, front.window);
  }
}

const Node* editable_at(const Tree& tree, double x, double y) {
  const Node* found = nullptr;
  for (const auto& n : tree.nodes) {
    if (n.editable && n.visible && n.bounds && n.bounds->contains(x, y)) found = &n;  // topmost: the last
  }
  return found;
}

constexpr const char* kEditableText = "org.a11y.atspi.EditableText";
constexpr gint kMaxReadBackChars = 300000;  // more than any request can carry
constexpr const char* kUnreadable = "The field's text cannot be read back, so nothing was written.";
constexpr const char* kNotTaken = "The field did not take the text as typed; typing stopped.";
constexpr const char* kNoKeyboardFocus = "The observed window does not have the keyboard focus.";
constexpr const char* kFocusLost = "The field lost the keyboard focus; typing stopped.";
constexpr const char* kInputRefused = "The display refused the synthetic input.";
constexpr const char* kStopped = "Typing was stopped.";
constexpr const char* kCoveredPoint =
    "Another window lies over the observed window at that point; nothing was clicked.";

// The field's whole text as the application holds it, unfiltered; none when unread.
std::optional<std::string> raw_text(const A11yBus& bus, const Obj& o) {
  Variant count = bus.property(o, kText, "CharacterCount", "i");
  if (!count) return std::nullopt;
  const gint n = g_variant_get_int32(count.get());
  if (n < 0 || n > kMaxReadBackChars) return std::nullopt;
  Variant reply = bus.call(o, kText, "GetText", g_variant_new("(ii)", 0, n), "(s)");
  if (!reply) return std::nullopt;
  return reply_string(reply);
}

// The characters of UTF-8 text (already valid: the request's JSON was), one view each.
std::vector<std::string_view> characters(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t end = i + 1;
    while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
    out.push_back(s.substr(i, end - i));
    i = end;
  }
  return out;
}

std::uint32_t code_point_of(std::string_view c) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(c[i])); };
  switch (c.size()) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// QUORVAL_NATIVE_TYPE_WITH_KEYS=1 types key by key even where a field has an editing interface, as
// into an application that offers none (the suite's way to reach that road with a GTK field).
bool keys_only() {
  const char* v = std::getenv("QUORVAL_NATIVE_TYPE_WITH_KEYS");
  return v && std::string_view(v) == "1";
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
  // One connection to the display answers both where the accessibility bus is and what the display
  // allows (without one, neither screen capture nor input is possible, and nothing is opened).
  const auto display = X11Display::open();
  if (const A11yBus* bus = A11yBus::get(&display))
    caps.accessibility = children_of(*bus, kRegistryRoot).has_value();
  if (display) {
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
  if (focused) focused_value = focused->editable ? focused->value : text_of(*A11yBus::get(), focused->obj);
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
  const auto region = record_nodes(seen->tree);
  json context = {{"application", seen->front.application},
                  {"window_title", seen->title.empty() ? json(nullptr) : json(seen->title)},
                  {"focused_role", focused ? json(focused->role) : json(nullptr)},
                  {"focused_value", focused_value ? json(*focused_value) : json(nullptr)},
                  {"visible_text", field(visible, kMaxVisibleTextChars, kMaxVisibleTextBytes)},
                  {"record_text", record_text(region)}};
  json result = {{"context", std::move(context)},
                 {"nodes", std::move(nodes)},
                 {"nodes_truncated", seen->tree.truncated},
                 {"ocr_blocks", json::array()},
                 {"record_hash", record_hash(seen->front.application, region)},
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
  if (auto refused = record_refusal(request, *seen)) return failure(*refused);
  const ScreenRect& win = seen->window;
  const bool replace =
      action.contains("replace") && action["replace"].is_boolean() && action["replace"].get<bool>();
  const std::string value =
      action.contains("value") && action["value"].is_string() ? action["value"].get<std::string>() : "";
  // Keystrokes go wherever the keyboard focus is: text is typed only when that is the observed
  // window, never into a window that came to the front in between.
  // Where the X server cannot say which window is the observed one (its foreground is another
  // application's), the keyboard's window must at least be the observed application's.
  auto keys_reach_front = [&](X11Display& x) {
    const Window to = x.keyboard_window();
    if (to == 0) return false;
    if (seen->front.xid != 0) return to == seen->front.xid;
    return seen->front.pid != 0 && x.window_pid(to) == seen->front.pid;
  };
  // A click goes to whatever window is on top at the point: it must be the observed one.
  auto point_reaches_front = [&](X11Display& x, int px, int py) {
    const auto under = x.client_at(px, py);
    if (!under || under->window == 0) return false;
    if (seen->front.xid != 0) return under->window == seen->front.xid;
    return seen->front.pid != 0 && under->pid == seen->front.pid;
  };
  A11yBus& bus = *A11yBus::get();  // reached: the look above went through it
  // Keys go out only inside this, begun before the first one: at its end every key is released, the
  // borrowed keycode unmapped and the cleared modifiers put back.
  std::optional<InputSession> session;
  auto begin_keys = [&]() -> std::optional<std::string> {
    if (!session) session.emplace(*display);
    return display->prepare_keyboard();
  };

  // How text reaches `field`, or why it does not; decided before anything is sent.
  struct Route {
    bool editing = false;  // through the field's own editing interface, else typed key by key
  };
  auto route_for = [&](const Obj& field) -> std::expected<Route, std::string> {
    const std::vector<std::string> ifaces = interfaces_of(bus, field);
    const auto has = [&](const char* name) {
      return std::find(ifaces.begin(), ifaces.end(), name) != ifaces.end();
    };
    if (!has(kText)) return std::unexpected(kUnreadable);
    Route r;
    r.editing = has(kEditableText) && !keys_only();
    const bool multi_line = states_of(bus, field).has(ATSPI_STATE_MULTI_LINE);
    for (std::string_view c : characters(value)) {
      const auto b0 = static_cast<unsigned char>(c[0]);
      if (c == "\n") {
        // Return in a one-line field submits its form, and the field cannot hold the break anyway.
        if (!multi_line)
          return std::unexpected("The field holds one line: text with a line break is not written into it.");
      } else if (c == "\t") {
        if (!r.editing)
          return std::unexpected("A tab cannot be typed: it would move the focus out of the field.");
      } else if (b0 < 0x20 || b0 == 0x7f || (b0 == 0xc2 && static_cast<unsigned char>(c[1]) < 0xa0)) {
        return std::unexpected("The text holds a control character that cannot be typed.");
      }
    }
    return r;
  };

  // Through the field's editing interface, read back until it holds what was asked.
  auto write_editing = [&](const Obj& field) -> std::optional<std::string> {
    const auto before = raw_text(bus, field);
    if (!before) return kUnreadable;
    const std::string want = replace ? value : *before + value;
    if (replace) {
      bus.call(field, kEditableText, "SetTextContents", g_variant_new("(s)", value.c_str()), "(b)");
    } else {
      const auto at = static_cast<gint>(characters(*before).size());
      bus.call(field, kEditableText, "InsertText",
               g_variant_new("(isi)", at, value.c_str(), static_cast<gint>(value.size())), "(b)");
    }
    // Whatever the call answered (or if it timed out), the field's text decides.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
      if (raw_text(bus, field) == want) return std::nullopt;
      if (std::chrono::steady_clock::now() >= until) return kNotTaken;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };

  // Key by key: a few characters at a time, and the next batch only once the field holds the last
  // one, read back from the application (a round trip through its main loop): what was sent never
  // runs ahead of what the application has taken in, so a stop leaves at most one batch behind it,
  // and a field that does not take the text as typed stops the typing. A character on the borrowed
  // keycode goes alone, so the application has taken the key's new meaning, and used it, before the
  // key is remapped. The focus is checked before every batch, the keyboard's window under the same
  // hold of the server as the batch is sent: focus taken by another window moves before the batch or
  // after it, never in its middle, so none of it reaches the window that took it.
  auto write_keys = [&](const Obj& field) -> std::optional<std::string> {
    const auto before = raw_text(bus, field);
    if (!before) return kUnreadable;
    const std::string want = replace ? value : *before + value;
    auto count = [&]() -> std::optional<gint> {
      Variant c = bus.property(field, kText, "CharacterCount", "i");
      if (!c) return std::nullopt;
      return g_variant_get_int32(c.get());
    };
    auto wait_for_count = [&](gint expected) -> std::optional<std::string> {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      for (;;) {
        if (input_stop_requested()) return kStopped;
        const auto now = count();
        if (now && *now == expected) return std::nullopt;
        if (!now || std::chrono::steady_clock::now() >= until) return kNotTaken;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    };
    {
      const auto held = display->hold_server();
      if (!keys_reach_front(*display)) return kNoKeyboardFocus;
      if (!display->key_chord(replace ? "ctrl+a" : "ctrl+End")) return kInputRefused;
    }
    gint typed = replace ? 0 : static_cast<gint>(characters(*before).size());
    if (replace && value.empty()) {
      {
        const auto held = display->hold_server();
        if (!keys_reach_front(*display)) return kFocusLost;
        if (!display->key_chord("BackSpace")) return kInputRefused;
      }
      if (auto e = wait_for_count(0)) return e;
    }
    const std::vector<std::string_view> chars = characters(value);
    constexpr std::size_t kBatch = 4;
    for (std::size_t i = 0; i < chars.size();) {
      if (!states_of(bus, field).has(ATSPI_STATE_FOCUSED)) return kFocusLost;
      std::string batch;
      std::size_t n = 0;
      for (; n < kBatch && i + n < chars.size(); ++n) {
        const bool borrowed = !display->on_keyboard(code_point_of(chars[i + n]));
        if (borrowed && n > 0) break;  // it goes alone, in the next batch
        batch += chars[i + n];
        if (borrowed) {
          ++n;
          break;
        }
      }
      {
        const auto held = display->hold_server();
        if (!keys_reach_front(*display)) return kFocusLost;
        if (!display->type_text(batch)) return input_stop_requested() ? kStopped : kInputRefused;
      }
      typed += static_cast<gint>(n);
      if (auto e = wait_for_count(typed)) return e;
      Variant got = bus.call(field, kText, "GetText",
                             g_variant_new("(ii)", typed - static_cast<gint>(n), typed), "(s)");
      if (!got || reply_string(got) != batch) return kNotTaken;
      i += n;
    }
    if (raw_text(bus, field) != want) return kNotTaken;
    return std::nullopt;
  };
  auto write = [&](const Obj& field, const Route& route) {
    return route.editing ? write_editing(field) : write_keys(field);
  };

  bool ok = true;
  if (kind == "click") {
    const double x = number(action, "x"), y = number(action, "y");
    if (std::isnan(x) || std::isnan(y)) return failure("Malformed action.");
    if (!win.contains(x, y)) return failure("The point lies outside the foreground window.");
    const int count = action.contains("count") && action["count"].is_number_unsigned()
                          ? static_cast<int>(std::min<std::uint64_t>(action["count"].get<std::uint64_t>(), 3))
                          : 1;
    const int px = static_cast<int>(std::lround(x)), py = static_cast<int>(std::lround(y));
    {
      // Checked and clicked under one hold: no window is mapped over the point in between.
      const auto held = display->hold_server();
      if (!point_reaches_front(*display, px, py)) return failure(kCoveredPoint);
      ok = display->click(px, py, count);
    }
  } else if (kind == "type") {
    const Node* focused = focused_node(seen->tree);
    if (!focused || !focused->editable) return failure("No text field has the focus.");
    if (action.contains("expected_value") && !same_value(action["expected_value"], focused->value)) {
      return failure("The focused field changed since it was observed.");
    }
    const auto route = route_for(focused->obj);
    if (!route) return failure(route.error());
    if (!route->editing) {
      if (auto refused = begin_keys()) return failure(*refused);
    }
    if (!keys_reach_front(*display)) return failure(kNoKeyboardFocus);
    if (auto e = write(focused->obj, *route)) return failure(*e);
  } else if (kind == "type_into") {
    const double x = number(action, "x"), y = number(action, "y");
    if (std::isnan(x) || std::isnan(y)) return failure("Malformed action.");
    const Node* field = editable_at(seen->tree, x, y);
    if (!field) return failure("No field at that point.");
    if (action.contains("expected_value") && !same_value(action["expected_value"], field->value)) {
      return failure("The field changed since it was observed.");
    }
    const auto route = route_for(field->obj);
    if (!route) return failure(route.error());
    if (!route->editing) {
      if (auto refused = begin_keys()) return failure(*refused);
    }
    const int px = static_cast<int>(std::lround(x)), py = static_cast<int>(std::lround(y));
    {
      const auto held = display->hold_server();
      if (!point_reaches_front(*display, px, py)) return failure(kCoveredPoint);
      if (!display->click(px, py, 1)) return failure("The display refused the synthetic input.");
    }
    settle(*display, seen->front);
    if (!keys_reach_front(*display)) return failure(kNoKeyboardFocus);
    if (auto e = write(field->obj, *route)) return failure(*e);
  } else if (kind == "key") {
    if (value.empty()) return failure("Malformed action.");
    if (!keys_reach_front(*display)) return failure(kNoKeyboardFocus);
    if (auto refused = begin_keys()) return failure(*refused);
    {
      const auto held = display->hold_server();
      if (!keys_reach_front(*display)) return failure(kNoKeyboardFocus);
      ok = display->key_chord(value);
    }
    if (!ok) return failure("Unknown key.");
  } else if (kind == "scroll") {
    const int amount =
        action.contains("amount") && action["amount"].is_number_integer()
            ? static_cast<int>(std::clamp<std::int64_t>(action["amount"].get<std::int64_t>(), -100, 100))
            : 0;
    if (amount == 0) return failure("Malformed action.");
    // At the window's centre, so the wheel turns over the window that was observed.
    const int px = win.x + win.width / 2, py = win.y + win.height / 2;
    if (!point_reaches_front(*display, px, py)) return failure(kCoveredPoint);
    ok = display->scroll(px, py, amount);
  } else {
    return failure("Unsupported action.");
  }
  if (!ok) return failure("The display refused the synthetic input.");
  settle(*display, seen->front);
  return success(nullptr);
}

}  // namespace quorval::native
