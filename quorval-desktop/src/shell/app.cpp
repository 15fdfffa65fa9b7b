#include "shell/app.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "core/json_writer.h"
#include "core/logging.h"
#include "shell/bus_instance.h"

namespace quorval::shell {

std::string_view plugin_name(const Plugin& plugin) {
  static constexpr std::string_view names[] = {"log",          "opener",          "store",   "http",
                                               "notification", "single-instance", "updater", "process",
                                               "window-state", "global-shortcut", "dialog",  "autostart"};
  return names[plugin.index()];
}

std::vector<std::string> StateRegistry::type_names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [type, entry] : states_) out.push_back(entry.type_name);
  return out;
}

void StateRegistry::clear() {
  std::map<std::type_index, Entry> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(states_);
  }
}

AppBuilder& AppBuilder::plugin(Plugin p) {
  plugins.push_back(std::move(p));
  return *this;
}
AppBuilder& AppBuilder::on_window_event_handler(WindowEventHandler h) {
  on_window_event = std::move(h);
  return *this;
}
AppBuilder& AppBuilder::setup_handler(SetupHandler h) {
  setup = std::move(h);
  return *this;
}
AppBuilder& AppBuilder::invoke_handler(CommandHandler h) {
  command_handler = std::move(h);
  return *this;
}

void duplicate_state(std::string_view type_name) {
  std::fprintf(stderr, "state object %.*s is already registered\n", static_cast<int>(type_name.size()),
               type_name.data());
  std::abort();
}

void InvokeReply::reject_text(std::string_view sentence) {
  auto text = core::write_json(core::JsonValue(sentence));
  // A sentence that is not valid UTF-8 cannot be written; the caller still gets an answer.
  reject(text ? std::move(*text) : std::string("\"invalid error text\""));
}

bool is_external_link(const LinkClick& click) {
  if (click.default_prevented || click.button != 0 || click.alt || click.meta) return false;
  if (click.target != "_blank" && !click.ctrl && !click.shift) return false;
  auto colon = click.href.find(':');
  if (colon == std::string::npos) return false;
  std::string scheme;
  for (char c : click.href.substr(0, colon)) {
    scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

std::optional<std::uint32_t> parse_channel_reference(std::string_view text) {
  if (!text.starts_with(kChannelPrefix)) return std::nullopt;
  auto digits = text.substr(kChannelPrefix.size());
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

std::expected<AppPaths, std::string> paths_from_environment(std::string_view identifier) {
  auto env = [](const char* name) -> std::optional<std::filesystem::path> {
    const char* v = std::getenv(name);
    // XDG asks to ignore relative values.
    if (v == nullptr || *v != '/') return std::nullopt;
    return std::filesystem::path(v);
  };
  auto home = env("HOME");
  auto data = env("XDG_DATA_HOME");
  auto config = env("XDG_CONFIG_HOME");
  auto cache = env("XDG_CACHE_HOME");
  if (!home && (!data || !config)) return std::unexpected("the home folder is not known (HOME is not set)");
  AppPaths paths;
  paths.data_dir = (data ? *data : *home / ".local" / "share") / std::string(identifier);
  paths.config_dir = (config ? *config : *home / ".config") / std::string(identifier);
  if (auto runtime = env("XDG_RUNTIME_DIR")) paths.runtime_dir = *runtime;
  if (cache || home) paths.cache_dir = (cache ? *cache : *home / ".cache") / std::string(identifier);
  paths.session_bus = session_bus_address_from_environment();
  return paths;
}

}  // namespace quorval::shell
