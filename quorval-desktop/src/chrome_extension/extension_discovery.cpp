#include "chrome_extension/extension_discovery.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <system_error>
#include <utility>

#include <quorval/bridge_files.hpp>

#include "chrome_extension/trust_inventory.h"
#include "core/crypto.h"
#include "core/json_reader.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "core/trusted_program.h"
#include "core/unicode.h"

namespace quorval::chrome_extension {

namespace fs = std::filesystem;
using core::JsonValue;

ExtensionDiscoveryState::ExtensionDiscoveryState() : ExtensionDiscoveryState(Options{}) {}

ExtensionDiscoveryState::ExtensionDiscoveryState(Options options)
    : bridge_(options.bridge ? std::move(options.bridge) : std::make_shared<UnavailableBridgeControl>()),
      launcher_(options.launcher ? std::move(options.launcher) : std::make_shared<DetachedBrowserLauncher>()),
      env_(options.env ? std::move(options.env) : process_environment()) {
  if (options.scan) {
    scan_ = std::move(options.scan);
  } else {
    inventory_lists_files_ = trust_inventory_lists_files(
        options.inventory_text ? *options.inventory_text : extension_trust_inventory());
    scan_ = [env = env_, inventory = std::move(options.inventory_text)] {
      return discover_extensions_with(env,
                                      inventory ? std::string_view(*inventory) : extension_trust_inventory());
    };
  }
}

// ---- the scan ----

namespace {

// The content of a regular file (links followed) of at most kMaxExtensionFileBytes, or none.
std::optional<std::string> read_bounded_bytes(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  auto size = fs::file_size(path, ec);
  if (ec || size > kMaxExtensionFileBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Read to the end, not to the size seen above: a file that grew past the bound since is refused.
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  char chunk[65536];
  while (in) {
    in.read(chunk, sizeof chunk);
    bytes.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > kMaxExtensionFileBytes) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  return bytes;
}

using bridge_files::is_extension_id;

bool is_integer_value(const JsonValue& v, std::uint64_t n) {
  return v.is_integer() && !v.is_negative_integer() && v.as_unsigned_integer() == n;
}

const JsonValue& member_or_null(const JsonValue& v, std::string_view key) {
  static const JsonValue null_value;
  const JsonValue* m = v.is_object() ? v.find(key) : nullptr;
  return m != nullptr ? *m : null_value;
}

bool is_enabled(const JsonValue& settings) {
  if (const auto* state = settings.find("state"); state != nullptr && !is_integer_value(*state, 1))
    return false;
  if (const auto* reasons = settings.find("disable_reasons"); reasons != nullptr) {
    bool passes =
        reasons->is_null() || (reasons->is_array() && reasons->size() == 0) || is_integer_value(*reasons, 0);
    if (!passes) return false;
  }
  return true;
}

// `inner` lies inside `folder`, component by component (both canonical).
bool lies_inside(const fs::path& inner, const fs::path& folder) {
  auto f = folder.begin();
  auto i = inner.begin();
  for (; f != folder.end(); ++f, ++i) {
    if (i == inner.end() || *i != *f) return false;
  }
  return true;
}

// Steps after the enabled test: the installed manifest and every listed file against the inventory.
bool passes_trust_check(const fs::path& extension_folder, const JsonValue& inventory) {
  auto manifest = read_bounded_file(extension_folder / "manifest.json");
  if (!manifest) return false;
  if (manifest->is_object()) {
    auto& members = manifest->members();
    std::erase_if(members, [](const core::JsonMember& m) { return m.key == "key" || m.key == "update_url"; });
  }
  if (!json_equal(*manifest, member_or_null(inventory, "manifest"))) return false;

  const JsonValue& files = member_or_null(inventory, "files");
  if (!files.is_object() || !is_integer_value(member_or_null(inventory, "protocol"), 1) ||
      files.size() == 0) {
    return false;
  }
  std::error_code ec;
  auto folder = fs::canonical(extension_folder, ec);
  if (ec) return false;
  for (const auto& [relative, digest] : files.members()) {
    if (!is_safe_relative_path(relative)) return false;
    auto joined = folder / relative;
    auto resolved = fs::canonical(joined, ec);
    // A listed file reached through a link that leads out of the folder is not the release's.
    if (ec || !lies_inside(resolved, folder)) return false;
    auto bytes = read_bounded_bytes(joined);
    if (!bytes) return false;
    if (!digest.is_string() || digest.as_string() != core::sha256_hex(*bytes)) return false;
  }
  return true;
}

void scan_profile(const fs::path& profile_folder, ChromeBrowser browser, const JsonValue& inventory,
                  DiscoveryResult& out) {
  // Later files replace whole entries: "Secure Preferences" wins over "Preferences".
  std::map<std::string, JsonValue> table;
  for (const char* file : {"Preferences", "Secure Preferences"}) {
    auto prefs = read_bounded_file(profile_folder / file);
    if (!prefs) continue;
    const JsonValue& settings = member_or_null(member_or_null(*prefs, "extensions"), "settings");
    if (!settings.is_object()) continue;
    for (const auto& m : settings.members()) table.insert_or_assign(m.key, m.value);
  }

  const JsonValue& wanted_name = member_or_null(member_or_null(inventory, "manifest"), "name");
  for (const auto& [id, settings] : table) {
    if (!is_extension_id(id)) continue;
    const JsonValue& path_value = member_or_null(settings, "path");
    if (!path_value.is_string()) continue;
    const std::string& path_text = path_value.as_string();
    if (path_text.find('\0') != std::string::npos) continue;
    fs::path extension_folder;
    const bool absolute = !path_text.empty() && path_text.front() == '/';
    if (absolute) {
      extension_folder = path_text;
    } else if (is_safe_relative_path(path_text)) {
      extension_folder = profile_folder / "Extensions" / path_text;
    } else {
      continue;
    }
    auto manifest = read_bounded_file(extension_folder / "manifest.json");
    if (!manifest) continue;
    if (!json_equal(member_or_null(*manifest, "name"), wanted_name)) continue;
    if (!is_enabled(settings)) {
      ++out.disabled;
      continue;
    }
    // A folder named anywhere on the computer is trusted only where no other user can change it: its
    // files are checked now and read by Chrome later.
    if ((absolute && !core::check_trusted_path(extension_folder, core::TrustedKind::folder)) ||
        !passes_trust_check(extension_folder, inventory)) {
      ++out.incompatible;
      continue;
    }
    const JsonValue& page = member_or_null(member_or_null(*manifest, "options_ui"), "page");
    if (!page.is_string() || !is_safe_relative_path(page.as_string())) continue;
    out.candidates.push_back(ExtensionCandidate{id, core::to_utf8_lossy(profile_folder.filename().string()),
                                                page.as_string(), browser});
  }
}

}  // namespace

std::optional<JsonValue> read_bounded_file(const fs::path& path) {
  auto bytes = read_bounded_bytes(path);
  if (!bytes) return std::nullopt;
  auto value = core::parse_json(*bytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

bool is_safe_relative_path(std::string_view text) {
  if (text.empty() || text.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos)
    return false;
  if (text.front() == '/') return false;
  bool first = true;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    auto piece = text.substr(start, end - start);
    if (piece == "..") return false;
    if (first && piece == ".") return false;
    first = false;
    start = end + 1;
  }
  return true;
}

std::expected<DiscoveryResult, std::string> discover_extensions() {
  return discover_extensions_with(process_environment(), extension_trust_inventory());
}

std::expected<DiscoveryResult, std::string> discover_extensions_with(const EnvLookup& env,
                                                                     std::string_view inventory_text) {
  auto roots = chrome_profile_roots(env);
  if (!roots) return std::unexpected(roots.error());
  auto inventory = core::parse_json(inventory_text);
  if (!inventory) return std::unexpected(std::string("The desktop extension trust inventory is invalid"));

  DiscoveryResult result;
  for (const auto& root : *roots) {
    std::vector<fs::path> folders;
    std::error_code ec;
    fs::directory_iterator it(root.path, ec), end;
    if (ec) continue;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      // A link to a folder is not a profile folder.
      auto status = it->symlink_status(ec);
      if (ec) {
        ec.clear();
        continue;
      }
      if (fs::is_directory(status)) folders.push_back(it->path());
    }
    std::sort(folders.begin(), folders.end(),
              [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    if (folders.size() > kMaxProfileFolders) folders.resize(kMaxProfileFolders);
    for (const auto& folder : folders) scan_profile(folder, root.browser, *inventory, result);
  }
  // Chrome's copies come before Chromium's of the same profile and id: the sort is stable.
  std::stable_sort(result.candidates.begin(), result.candidates.end(),
                   [](const ExtensionCandidate& a, const ExtensionCandidate& b) {
                     return std::tie(a.profile, a.extension_id) < std::tie(b.profile, b.extension_id);
                   });
  return result;
}

// ---- the refresh ----

namespace {

auto log() {
  return core::logger("quorval_desktop_lib::chrome_extension");
}

// A cached result is reused while its age in whole seconds is at most 4.
constexpr auto kReuseWindow = std::chrono::seconds(5);
constexpr auto kDiscoveryPeriod = std::chrono::seconds(10);
constexpr auto kScanDeadline = std::chrono::seconds(10);
constexpr std::string_view kScanTooSlow =
    "Looking for the Quorval extension took too long: a folder of this computer did not answer. Try again.";

}  // namespace

boost::asio::awaitable<std::expected<DiscoveryResult, std::string>> refresh_extension_bridge(
    shell::AppHandle app, ExtensionDiscoveryState& discovery, bool force) {
  auto refresh = co_await discovery.refresh_lock.lock();
  auto& clock = app->runtime().clock();

  std::optional<CachedDiscovery> cached;
  {
    auto cache = co_await discovery.discovery_cache.lock();
    cached = *cache;
  }
  DiscoveryResult result;
  if (!force && cached && clock.now() - cached->taken < kReuseWindow) {
    result = std::move(cached->result);
  } else {
    // The lambda captures a local and the job's handle is a local: g++ 12 miscounts a coroutine
    // parameter captured by a lambda and a temporary made inside a co_await expression.
    DiscoveryScan scan = discovery.scan();
    auto job = std::exchange(discovery.overdue_scan, {});
    if (!job.valid()) job = app->runtime().spawn_blocking([scan] { return scan(); });
    // A deadline on the scan: a folder that never answers must not hold the refresh lock, and with
    // it relay connect, status, set-up and settings, for ever. The scan left running is kept.
    auto joining = core::with_timeout(clock, kScanDeadline, job.join());
    auto waited = co_await std::move(joining);
    if (!waited) {
      log()->warn("extension discovery: the scan did not finish within {} s", kScanDeadline.count());
      discovery.overdue_scan = std::move(job);
      co_return std::unexpected(std::string(kScanTooSlow));
    }
    auto scanned = std::move(*waited);
    if (!scanned) co_return std::unexpected(std::string("Extension discovery was interrupted"));
    if (!*scanned) co_return std::unexpected(scanned->error());
    result = std::move(**scanned);
    auto completed = clock.now();
    auto cache = co_await discovery.discovery_cache.lock();
    *cache = CachedDiscovery{completed, result};
  }

  BridgeControl& bridge = discovery.bridge();
  auto served = co_await bridge.served_extension_id();
  const bool single = result.candidates.size() == 1;
  const bool ambiguous = result.candidates.size() > 1;
  if (ambiguous && !discovery.ambiguity_reported) {
    log()->info("Quorval was found in {} Chrome profiles; the bridge admits none until only one remains",
                result.candidates.size());
  }
  discovery.ambiguity_reported = ambiguous;
  bridge.set_accepting(single && served && *served == result.candidates.front().extension_id);

  // A running relay session or teach recording keeps the bridge as it is.
  if (co_await bridge.relay_session_running()) co_return result;
  if (co_await bridge.recording_active()) co_return result;

  const bool live = co_await bridge.connection_live();
  if (live && served && result.candidates.size() > 1 &&
      std::any_of(result.candidates.begin(), result.candidates.end(),
                  [&](const ExtensionCandidate& c) { return c.extension_id == *served; })) {
    // The live connection stays; the accepting flag, off, admits no other.
    co_return result;
  }
  if (single) {
    auto starting = bridge.start(app, result.candidates.front().extension_id);
    auto started = co_await std::move(starting);
    if (!started) co_return std::unexpected(started.error());
    co_return result;
  }
  if (ambiguous && served)
    log()->info("Chrome extension bridge stopped: Quorval is in more than one Chrome profile");
  co_await bridge.stop();
  co_return result;
}

boost::asio::awaitable<std::expected<DiscoveryResult, std::string>> refresh_extension_bridge(
    shell::AppHandle app, bool force) {
  auto discovery = app->try_state<ExtensionDiscoveryState>();
  if (!discovery) co_return std::unexpected(std::string("Extension discovery is not set up."));
  auto refreshing = refresh_extension_bridge(std::move(app), *discovery, force);
  co_return co_await std::move(refreshing);
}

boost::asio::awaitable<void> run_extension_discovery(shell::AppHandle app) {
  auto discovery = app->try_state<ExtensionDiscoveryState>();
  for (;;) {
    if (discovery) {
      auto refreshing = refresh_extension_bridge(app, *discovery, false);
      auto r = co_await std::move(refreshing);
      if (!r) log()->debug("Chrome extension discovery unavailable: {}", r.error());
    } else {
      log()->debug("Chrome extension discovery unavailable: Extension discovery is not set up.");
    }
    co_await app->runtime().clock().sleep_for(kDiscoveryPeriod);
  }
}

}  // namespace quorval::chrome_extension
