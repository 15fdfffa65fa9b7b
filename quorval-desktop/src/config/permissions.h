#pragma once

// The permission authority of the web interface: which shell plug-in commands ("plugin:<name>|<cmd>")
// each window may call, and the address scopes handed to the opener and HTTP plug-ins. Resolved
// once from the plug-ins' permission manifests and three capabilities, never changed at run time.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/settings.h"
#include "config/url_scope.h"

namespace quorval::config {

// The custom scheme and host under which the shell serves the embedded pages.
inline constexpr std::string_view kAssetScheme = "quorval";
inline constexpr std::string_view kAssetHost = "localhost";

// One named permission of a plug-in: the commands it allows.
struct Permission {
  std::string identifier;  // "default", "allow-close"…
  std::vector<std::string> commands;
};

// The permissions a plug-in (or one of the shell's core groups) offers. Core groups are named
// "core:<group>" in capabilities and "plugin:<group>|…" in command keys, like the plug-ins.
struct PluginManifest {
  std::string plugin;  // "http", "window"…
  bool core = false;
  std::vector<Permission> permissions;
};

// A capability: permissions ("http:default", "core:window:allow-close", "core:default") for a list
// of windows, a permission optionally with an address scope (its allow list of URL patterns).
struct CapabilityPermission {
  std::string permission;
  std::vector<std::string> allow_urls;
};
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<CapabilityPermission> permissions;
};

// Where a call may come from.
enum class CallContext { local, remote };

// One way a command key is granted.
struct Grant {
  std::vector<std::string> windows;   // glob patterns over window labels; here literal labels
  std::vector<std::string> webviews;  // glob patterns over web-view labels; empty here
  CallContext context = CallContext::local;
  std::optional<std::uint32_t> scope;  // number of the command scope handed to the plug-in
};

struct ScopeEntry {
  std::string url;  // the pattern as written, the value of the entry's "url" key
  std::optional<UrlPattern> pattern;
};

// An allow list and a deny list of address patterns. A deny match wins over an allow match.
struct CommandScope {
  std::vector<ScopeEntry> allow;
  std::vector<ScopeEntry> deny;
  bool allows(std::string_view url) const;
};

// An origin whose pages count as the program's own.
struct PageOrigin {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;  // none: the URL carries no port
};

struct Authority {
  std::map<std::string, std::vector<Grant>> allowed;  // command key → grants, keys in byte order
  std::map<std::string, std::vector<Grant>> denied;
  std::map<std::uint32_t, CommandScope> scopes;
  std::vector<CommandScope> global_scopes;
  std::vector<PageOrigin> local_origins;
};

std::vector<PluginManifest> plugin_manifests();
std::vector<Capability> capabilities(const Settings& settings, bool development_build = false);

// Expands the capabilities' permissions into per-command grants. Scoped permissions get one scope
// number per command, counted from 1 in the order met. Permissions that name no known manifest entry
// grant nothing.
Authority resolve_authority(const std::vector<PluginManifest>& manifests, const std::vector<Capability>& caps,
                            std::vector<PageOrigin> local_origins);

// The authority the program runs with: served pages of `kAssetScheme` are local; a development
// build also treats its development server's pages as local.
Authority product_authority(const Settings& settings, bool development_build);

// Whether `page_url` is a page of the program itself (a parsed origin in `local_origins`; a URL with
// user information never is).
bool is_local_page(const Authority& authority, std::string_view page_url);

struct CallSource {
  std::string_view window_label;
  std::string_view page_url;  // the URL of the page that made the call
};

// A plug-in call that passed, with the scope its plug-in checks addresses against (or nullptr).
struct AllowedCall {
  const CommandScope* scope = nullptr;
};

// The shell's check of one "plugin:" call: allowed when a grant's window pattern matches the calling
// window's label and the page is local. Refusal: "Command <key> not allowed by ACL".
std::expected<AllowedCall, std::string> check_plugin_call(const Authority& authority,
                                                          const CallSource& source, std::string_view command);

// The HTTP plug-in's check of a request address. Refusal: "url not allowed on the configured scope: <url>".
std::expected<void, std::string> check_http_url(const CommandScope& scope, std::string_view url);
// The opener's check of an address. Refusal: "Not allowed to open url <url>".
std::expected<void, std::string> check_open_url(const CommandScope& scope, std::string_view url);

// Everything the shell checks before a call from a page runs. "plugin:" calls go through
// `check_plugin_call`, then the address in their arguments through the plug-in's scope check
// (`plugin:http|fetch`: args.clientConfig.url; `plugin:opener|open_url`: args.url). The program's own
// commands have no grants: every window may call them, but only from a local page.
std::expected<void, std::string> authorize_call(const Authority& authority, const CallSource& source,
                                                std::string_view command, const nlohmann::json& args);

}  // namespace quorval::config
