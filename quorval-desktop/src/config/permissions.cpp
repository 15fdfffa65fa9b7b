#include "config/permissions.h"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "config/service_setting.h"

namespace quorval::config {
namespace {

using Commands = std::vector<std::string>;

// A manifest whose "default" permission holds `defaults`; every command, granted by default or not,
// also has its own "allow-<command>" permission.
PluginManifest manifest(std::string plugin, bool core, Commands defaults, Commands others = {}) {
  PluginManifest m{std::move(plugin), core, {}};
  m.permissions.push_back({"default", defaults});
  Commands all = defaults;
  all.insert(all.end(), others.begin(), others.end());
  for (const auto& command : all) {
    std::string id = "allow-" + command;
    std::replace(id.begin(), id.end(), '_', '-');
    m.permissions.push_back({std::move(id), {command}});
  }
  return m;
}

bool glob_matches(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern[0] == '*') {
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (glob_matches(pattern.substr(1), text.substr(i))) return true;
    }
    return false;
  }
  return !text.empty() && pattern[0] == text[0] && glob_matches(pattern.substr(1), text.substr(1));
}

bool matches_any(const std::vector<ScopeEntry>& entries, std::string_view url) {
  return std::any_of(entries.begin(), entries.end(),
                     [&](const ScopeEntry& e) { return e.pattern && url_matches(*e.pattern, url); });
}

std::string acl_refusal(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

// The permissions a capability entry names: "core:default" is every core group's default;
// "core:<group>:<id>" and "<plugin>:<id>" name one permission.
std::vector<const Permission*> lookup(const std::vector<PluginManifest>& manifests, std::string_view name,
                                      std::vector<const PluginManifest*>& owners) {
  std::vector<const Permission*> found;
  auto add = [&](const PluginManifest& m, std::string_view id) {
    for (const auto& p : m.permissions) {
      if (p.identifier == id) {
        found.push_back(&p);
        owners.push_back(&m);
      }
    }
  };
  if (name == "core:default") {
    for (const auto& m : manifests) {
      if (m.core) add(m, "default");
    }
    return found;
  }
  bool core = name.starts_with("core:");
  if (core) name.remove_prefix(5);
  auto colon = name.find(':');
  if (colon == std::string_view::npos) return found;
  auto plugin = name.substr(0, colon);
  for (const auto& m : manifests) {
    if (m.core == core && m.plugin == plugin) add(m, name.substr(colon + 1));
  }
  return found;
}

}  // namespace

bool CommandScope::allows(std::string_view url) const {
  return !matches_any(deny, url) && matches_any(allow, url);
}

std::vector<PluginManifest> plugin_manifests() {
  std::vector<PluginManifest> m;
  // The shell's core groups.
  m.push_back(manifest("app", true,
                       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                        "supports_multiple_windows", "shell_version", "version"},
                       {"app_hide", "app_show", "set_app_theme"}));
  m.push_back(manifest("event", true, {"emit", "emit_to", "listen", "unlisten"}));
  m.push_back(manifest("image", true, {"from_bytes", "from_path", "new", "rgba", "size"}));
  m.push_back(manifest("menu", true,
                       {"append",
                        "create_default",
                        "get",
                        "insert",
                        "is_checked",
                        "is_enabled",
                        "items",
                        "new",
                        "popup",
                        "prepend",
                        "remove",
                        "remove_at",
                        "set_accelerator",
                        "set_as_app_menu",
                        "set_as_help_menu_for_nsapp",
                        "set_as_window_menu",
                        "set_as_windows_menu_for_nsapp",
                        "set_checked",
                        "set_enabled",
                        "set_icon",
                        "set_text",
                        "text"}));
  m.push_back(manifest("path", true,
                       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                        "resolve_directory"}));
  m.push_back(manifest("resources", true, {"close"}));
  m.push_back(manifest("tray", true,
                       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                        "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}));
  m.push_back(manifest("webview", true,
                       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
                       {"set_webview_zoom", "create_webview", "create_webview_window", "set_webview_position",
                        "set_webview_size", "webview_close"}));
  m.push_back(
      manifest("window", true,
               {"activity_name",
                "available_monitors",
                "current_monitor",
                "cursor_position",
                "get_all_windows",
                "hide",
                "inner_position",
                "inner_size",
                "internal_toggle_maximize",
                "is_always_on_top",
                "is_closable",
                "is_decorated",
                "is_enabled",
                "is_focused",
                "is_fullscreen",
                "is_maximizable",
                "is_maximized",
                "is_minimizable",
                "is_minimized",
                "is_resizable",
                "is_visible",
                "monitor_from_point",
                "outer_position",
                "outer_size",
                "primary_monitor",
                "scale_factor",
                "scene_identifier",
                "set_focus",
                "show",
                "start_dragging",
                "theme",
                "title",
                "toggle_maximize",
                "unminimize"},
               {"close", "minimize", "set_fullscreen", "create", "destroy", "maximize", "set_size",
                "set_position", "set_min_size", "set_max_size", "set_decorations", "set_always_on_top",
                "set_resizable", "set_title", "set_shadow", "set_background_color"}));
  // The plug-ins.
  m.push_back(manifest("autostart", false, {"disable", "enable", "is_enabled"}));
  m.push_back(manifest("dialog", false, {"ask", "confirm", "message", "open", "save"}));
  m.push_back(manifest("global-shortcut", false,
                       {"is_registered", "register", "register_all", "unregister", "unregister_all"}));
  m.push_back(manifest("http", false,
                       {"fetch", "fetch_cancel", "fetch_send", "fetch_read_body", "fetch_cancel_body"}));
  m.push_back(manifest("log", false, {"log"}));
  m.push_back(manifest(
      "notification", false,
      {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
       "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
       "register_action_types", "register_listener", "remove_active", "request_permission", "show"}));
  m.push_back(manifest("opener", false, {"open_url"}, {"open_path", "reveal_item_in_dir"}));
  m.push_back(manifest("process", false, {"exit", "restart"}));
  m.push_back(manifest("store", false,
                       {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load",
                        "reload", "reset", "save", "set", "values"}));
  m.push_back(manifest("updater", false, {"check", "download", "download_and_install", "install"}));
  // The pages' WebSockets, which the program opens for them (a page's own socket would reach
  // whoever holds the address).
  m.push_back(manifest("websocket", false, {"connect", "send", "close"}));
  m.push_back(manifest("window-state", false, {"filename", "restore_state", "save_window_state"}));
  return m;
}

std::vector<Capability> capabilities(const Settings& settings, bool development_build) {
  std::vector<std::string> http_scope = {settings.service_base_url + "/*",
                                         "https://*." + settings.product_domain + "/*"};
  // Development servers' ports on this computer are anyone's: only a development build reaches them.
  if (development_build)
    http_scope.insert(http_scope.end(), {"http://localhost:8000/*", "http://localhost:8001/*",
                                         "http://127.0.0.1:8001/*", "ws://localhost:8001/*",
                                         "http://localhost:8004/*", "http://localhost:48010/*"});
  // The sockets the pages open through the program: the service's own and the speech service's.
  std::vector<std::string> socket_scope = {websocket_base(settings.service_base_url) + "/*",
                                           "wss://" + settings.deepgram_api_host + "/*"};
  return {
      Capability{"main-capability",
                 {"main", "scribe-widget"},
                 {{"core:default", {}},
                  {"core:webview:allow-set-webview-zoom", {}},
                  {"opener:default", {"https://*", "http://localhost:*"}},
                  {"http:default", http_scope},
                  {"log:default", {}},
                  {"notification:default", {}},
                  {"process:default", {}},
                  {"store:default", {}},
                  {"updater:default", {}},
                  {"websocket:default", socket_scope}}},
      Capability{"teach-hud-capability", {"teach-hud"}, {{"core:default", {}}, {"log:default", {}}}},
      Capability{"main-window-controls",
                 {"main"},
                 {{"core:window:allow-close", {}},
                  {"core:window:allow-minimize", {}},
                  {"core:window:allow-set-fullscreen", {}}}},
  };
}

Authority resolve_authority(const std::vector<PluginManifest>& manifests, const std::vector<Capability>& caps,
                            std::vector<PageOrigin> local_origins) {
  Authority authority;
  authority.local_origins = std::move(local_origins);
  std::uint32_t next_scope = 1;
  for (const auto& cap : caps) {
    for (const auto& entry : cap.permissions) {
      std::vector<const PluginManifest*> owners;
      auto permissions = lookup(manifests, entry.permission, owners);
      for (std::size_t i = 0; i < permissions.size(); ++i) {
        for (const auto& command : permissions[i]->commands) {
          Grant grant{cap.windows, {}, CallContext::local, std::nullopt};
          if (!entry.allow_urls.empty()) {
            CommandScope scope;
            for (const auto& url : entry.allow_urls) scope.allow.push_back({url, parse_url_pattern(url)});
            grant.scope = next_scope;
            authority.scopes.emplace(next_scope++, std::move(scope));
          }
          authority.allowed["plugin:" + owners[i]->plugin + "|" + command].push_back(std::move(grant));
        }
      }
    }
  }
  return authority;
}

Authority product_authority(const Settings& settings, bool development_build) {
  std::vector<PageOrigin> origins{{std::string(kAssetScheme), std::string(kAssetHost), std::nullopt}};
  if (development_build) origins.push_back({"http", "localhost", 1420});
  return resolve_authority(plugin_manifests(), capabilities(settings, development_build), std::move(origins));
}

bool is_local_page(const Authority& authority, std::string_view page_url) {
  auto parsed = boost::urls::parse_absolute_uri(page_url);
  if (!parsed || !parsed->has_authority() || parsed->has_userinfo()) return false;
  std::string scheme = ascii_lower(parsed->scheme());
  std::string host = ascii_lower(parsed->encoded_host());
  std::optional<std::uint16_t> port;
  if (parsed->has_port()) {
    if (parsed->port().empty() || parsed->port_number() == 0) return false;
    port = parsed->port_number();
  }
  return std::any_of(
      authority.local_origins.begin(), authority.local_origins.end(),
      [&](const PageOrigin& o) { return o.scheme == scheme && o.host == host && o.port == port; });
}

std::expected<AllowedCall, std::string> check_plugin_call(const Authority& authority,
                                                          const CallSource& source,
                                                          std::string_view command) {
  const std::string key(command);
  const bool local = is_local_page(authority, source.page_url);
  auto grant_matches = [&](const Grant& g) {
    if (g.context == CallContext::local && !local) return false;
    return std::any_of(g.windows.begin(), g.windows.end(), [&](const std::string& pattern) {
      return glob_matches(pattern, source.window_label);
    });
  };
  if (auto denied = authority.denied.find(key); denied != authority.denied.end()) {
    if (std::any_of(denied->second.begin(), denied->second.end(), grant_matches)) {
      return std::unexpected(acl_refusal(command));
    }
  }
  auto allowed = authority.allowed.find(key);
  if (allowed == authority.allowed.end()) return std::unexpected(acl_refusal(command));
  for (const auto& grant : allowed->second) {
    if (!grant_matches(grant)) continue;
    AllowedCall call;
    if (grant.scope) {
      auto scope = authority.scopes.find(*grant.scope);
      if (scope != authority.scopes.end()) call.scope = &scope->second;
    }
    return call;
  }
  return std::unexpected(acl_refusal(command));
}

std::expected<void, std::string> check_http_url(const CommandScope& scope, std::string_view url) {
  if (scope.allows(url)) return {};
  return std::unexpected("url not allowed on the configured scope: " + std::string(url));
}

std::expected<void, std::string> check_open_url(const CommandScope& scope, std::string_view url) {
  if (scope.allows(url)) return {};
  return std::unexpected("Not allowed to open url " + std::string(url));
}

std::expected<void, std::string> authorize_call(const Authority& authority, const CallSource& source,
                                                std::string_view command, const nlohmann::json& args) {
  if (!command.starts_with("plugin:")) {
    // The program's own commands: a page loaded from anywhere else must not reach them.
    if (is_local_page(authority, source.page_url)) return {};
    return std::unexpected(acl_refusal(command));
  }
  auto call = check_plugin_call(authority, source, command);
  if (!call) return std::unexpected(call.error());
  if (call->scope == nullptr) return {};

  auto text_at = [&](std::initializer_list<const char*> keys) -> std::string {
    const nlohmann::json* node = &args;
    for (const char* k : keys) {
      if (!node->is_object() || !node->contains(k)) return {};
      node = &(*node)[k];
    }
    return node->is_string() ? node->get<std::string>() : std::string{};
  };
  if (command == "plugin:http|fetch") return check_http_url(*call->scope, text_at({"clientConfig", "url"}));
  if (command == "plugin:opener|open_url") return check_open_url(*call->scope, text_at({"url"}));
  if (command == "plugin:websocket|connect") return check_http_url(*call->scope, text_at({"url"}));
  // The other HTTP and socket commands act on a request or link that passed its scope check when it
  // was made.
  return {};
}

}  // namespace quorval::config
