#include "chrome/devtools_policy.h"

#include <sodium.h>

#include <cstring>
#include <limits>

#include "core/random.h"
#include "core/url.h"

namespace quorval::chrome {

namespace {

constexpr std::size_t kBuckets = 16;

const std::string* text_member(const JsonValue& object, std::string_view key) {
  const JsonValue* v = object.find(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

const JsonValue* object_member(const JsonValue& object, std::string_view key) {
  const JsonValue* v = object.find(key);
  return v && v->is_object() ? v : nullptr;
}

// params, made an object when it is absent or of another kind, so a rewrite always lands.
JsonValue& params_of(JsonValue& request) {
  JsonValue* params = request.find("params");
  if (!params || !params->is_object()) return request.set("params", JsonValue::object());
  return *params;
}

bool session_in_scope(const ClientPolicy& policy, const std::string& session_id) {
  auto it = policy.session_targets.find(session_id);
  return it != policy.session_targets.end() && policy.allowed_targets.contains(it->second);
}

bool browser_session_method(std::string_view method) {
  return method == "Target.getTargets" || method == "Target.getTargetInfo" ||
         method == "Target.attachToTarget" || method == "Target.detachFromTarget" ||
         method == "Target.setDiscoverTargets";
}

bool always_refused(std::string_view method) {
  return method == "Browser.close" || method == "Page.bringToFront" || method == "Target.closeTarget" ||
         method == "Target.activateTarget" || method == "Target.createBrowserContext" ||
         method == "Target.disposeBrowserContext" || method == "Page.navigateToHistoryEntry";
}

bool navigation_allowed(ClientPolicy& policy, std::string_view method, JsonValue& request) {
  if (!policy.allow_navigation) return false;
  const JsonValue* params = object_member(request, "params");
  const std::string* url = params ? text_member(*params, "url") : nullptr;
  if (!url || !url_in_scope(policy, *url)) return false;
  if (method == "Target.createTarget") {
    const JsonValue* context = params->find("browserContextId");
    if (context && !context->is_null()) return false;
    // Opened behind the user's tabs, never taking the focus from them.
    params_of(request).set("background", true);
  }
  return true;
}

}  // namespace

std::size_t SeededHash::operator()(std::string_view text) const noexcept {
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, reinterpret_cast<const unsigned char*>(text.data()), text.size(), key.data());
  std::size_t h = 0;
  std::memcpy(&h, out, sizeof h);
  return h;
}

std::size_t SeededHash::operator()(std::int64_t value) const noexcept {
  char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  return (*this)(std::string_view(bytes, sizeof bytes));
}

std::size_t SeededHash::operator()(std::uint64_t value) const noexcept {
  return (*this)(static_cast<std::int64_t>(value));
}

SeededHash random_seeded_hash() {
  SeededHash h;
  core::random_bytes(std::span<std::uint8_t>(h.key.data(), h.key.size()));
  return h;
}

ClientPolicy::ClientPolicy(std::string ehr_origin_, const std::vector<std::string>& allowed,
                           bool allow_navigation_, core::Sender<JsonValue> client_, std::uint64_t client_id_,
                           SeededHash hash)
    : ehr_origin(std::move(ehr_origin_)),
      allowed_origins(allowed.begin(), allowed.end(), kBuckets, SeededStringHash{hash}),
      allowed_targets(kBuckets, SeededStringHash{hash}),
      session_targets(kBuckets, SeededStringHash{hash}),
      pending_target_lists(kBuckets, hash),
      pending_browser_attaches(kBuckets, hash),
      browser_sessions(kBuckets, SeededStringHash{hash}),
      held_attach_events(kBuckets, SeededStringHash{hash}),
      allow_navigation(allow_navigation_),
      client(std::move(client_)),
      client_id(client_id_) {}

bool url_in_scope(const ClientPolicy& policy, std::string_view url) {
  if (url.empty()) return false;
  auto parsed = core::Url::parse(url);
  if (!parsed || !parsed->username().empty() || !parsed->password().empty()) return false;
  const std::string origin = parsed->origin();
  // "null" (an opaque origin) never matches: neither kind of scope entry can be "null".
  if (origin == "null") return false;
  return origin == policy.ehr_origin || policy.allowed_origins.contains(origin);
}

bool classify_target(ClientPolicy& policy, const JsonValue& target_info) {
  const std::string* id = text_member(target_info, "targetId");
  const std::string* url = text_member(target_info, "url");
  const std::string target_id = id ? *id : std::string();
  if (url_in_scope(policy, url ? *url : std::string_view())) {
    policy.allowed_targets.insert(target_id);
    return true;
  }
  policy.allowed_targets.erase(target_id);
  return false;
}

bool check_cdp_request(ClientPolicy& policy, JsonValue& request) {
  const std::string* method_text = text_member(request, "method");
  const std::string method = method_text ? *method_text : std::string();
  const JsonValue* session = request.find("sessionId");
  const bool session_is_text = session && session->is_string();
  const bool in_browser_session = session_is_text && policy.browser_sessions.contains(session->as_string());

  // 1. The browser target sees every tab: only with navigation, and its session is remembered.
  if (method == "Target.attachToBrowserTarget") {
    if (!policy.allow_navigation) return false;
    if (auto id = cdp_integer_id(request.find("id"))) policy.pending_browser_attaches.insert(*id);
  }

  if (in_browser_session) {
    // 2. On the browser session: target bookkeeping only, and opening tabs under the navigation check.
    if (method == "Target.createTarget") {
      if (!navigation_allowed(policy, method, request)) return false;
    } else if (!browser_session_method(method)) {
      return false;
    }
  } else {
    // 3. Methods that would close, focus or re-home the user's tabs, or navigate them.
    if (always_refused(method)) return false;
    if (method == "Page.reload" && !policy.allow_navigation) return false;
    if (method == "Page.navigate" || method == "Target.createTarget") {
      if (!navigation_allowed(policy, method, request)) return false;
    }
  }

  // 5. Session scope.
  if (session_is_text && !in_browser_session) {
    if (!session_in_scope(policy, session->as_string())) return false;
  } else if (!session || session->is_null()) {
    if (!method.starts_with("Target.") && method != "Browser.getVersion" &&
        method != "Browser.getWindowForTarget")
      return false;
  }

  // 6. A named target must be one in scope.
  if (const JsonValue* params = object_member(request, "params")) {
    if (const std::string* target = text_member(*params, "targetId");
        target && !policy.allowed_targets.contains(*target))
      return false;
  }

  // 7. Allowed; a new target must never sit paused waiting for a debugger the client may not have.
  if (method == "Target.setAutoAttach") params_of(request).set("waitForDebuggerOnStart", false);
  if (method == "Target.getTargets") {
    if (auto id = cdp_integer_id(request.find("id"))) policy.pending_target_lists.insert(*id);
  }
  return true;
}

bool filter_cdp_message(ClientPolicy& policy, JsonValue& message) {
  if (auto id = cdp_integer_id(message.find("id"))) {
    if (policy.pending_browser_attaches.erase(*id) > 0) {
      const JsonValue* result = object_member(message, "result");
      if (const std::string* session = result ? text_member(*result, "sessionId") : nullptr)
        policy.browser_sessions.insert(*session);
    }
    if (policy.pending_target_lists.erase(*id) > 0) {
      JsonValue* result = message.find("result");
      JsonValue* infos = result && result->is_object() ? result->find("targetInfos") : nullptr;
      if (infos && infos->is_array()) {
        core::JsonArray kept;
        for (auto& info : infos->as_array()) {
          if (classify_target(policy, info)) kept.push_back(std::move(info));
        }
        *infos = JsonValue(std::move(kept));
      }
    }
  }

  const std::string* method = text_member(message, "method");
  if (method && (*method == "Target.targetCreated" || *method == "Target.targetInfoChanged" ||
                 *method == "Target.attachedToTarget")) {
    const JsonValue* params = object_member(message, "params");
    static const JsonValue kNoInfo = JsonValue::object();
    const JsonValue* info = params ? params->find("targetInfo") : nullptr;
    const JsonValue& target_info = info ? *info : kNoInfo;
    const bool in_scope = classify_target(policy, target_info);
    if (*method == "Target.attachedToTarget") {
      const std::string* target_id = text_member(target_info, "targetId");
      if (in_scope) {
        const std::string* session = text_member(*params, "sessionId");
        if (session && target_id) policy.session_targets[*session] = *target_id;
      } else {
        // A tab the client opened blank is announced once it has navigated into scope.
        const std::string* url = text_member(target_info, "url");
        if (policy.allow_navigation && url && (url->empty() || *url == "about:blank") && target_id &&
            policy.held_attach_events.size() < kMaxHeldAttachEvents) {
          policy.held_attach_events.insert_or_assign(*target_id, message);
        }
        return false;
      }
    } else if (!in_scope) {
      return false;
    }
  }

  if (const std::string* session = text_member(message, "sessionId")) {
    return policy.browser_sessions.contains(*session) || session_in_scope(policy, *session);
  }
  return true;
}

std::optional<JsonValue> release_held_attach_event(ClientPolicy& policy, const JsonValue& message) {
  const std::string* method = text_member(message, "method");
  if (!method || *method != "Target.targetInfoChanged") return std::nullopt;
  const JsonValue* params = object_member(message, "params");
  const JsonValue* info = params ? params->find("targetInfo") : nullptr;
  if (!info) return std::nullopt;
  const std::string* target_id = text_member(*info, "targetId");
  const std::string* url = text_member(*info, "url");
  if (!target_id || !url || !url_in_scope(policy, *url)) return std::nullopt;
  auto held = policy.held_attach_events.find(*target_id);
  if (held == policy.held_attach_events.end()) return std::nullopt;
  JsonValue event = std::move(held->second);
  policy.held_attach_events.erase(held);
  params_of(event).set("targetInfo", *info);
  if (!filter_cdp_message(policy, event)) return std::nullopt;
  return event;
}

JsonValue cdp_refusal(const JsonValue& request) {
  JsonValue error = JsonValue::object();
  error.set("code", kCdpRefusalCode);
  error.set("message", kCdpRefusalMessage);
  JsonValue answer = JsonValue::object();
  answer.set("error", std::move(error));
  const JsonValue* id = request.find("id");
  answer.set("id", id ? *id : JsonValue());
  if (const JsonValue* session = request.find("sessionId"); session && !session->is_null())
    answer.set("sessionId", *session);
  return answer;
}

std::optional<std::int64_t> cdp_integer_id(const JsonValue* value) {
  if (!value || !value->is_integer()) return std::nullopt;
  if (value->is_negative_integer()) return value->as_negative_integer();
  const std::uint64_t u = value->as_unsigned_integer();
  if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(u);
}

bool PendingCdpRequests::record(std::uint64_t client_id, JsonValue& request) {
  auto own = cdp_integer_id(request.find("id"));
  if (!own || entries_.size() >= kMaxPendingCdpRequests) return false;
  const std::uint64_t broker_id = ++last_broker_id_;
  entries_.insert_or_assign(broker_id, Entry{client_id, *own});
  request.set("id", broker_id);
  return true;
}

bool PendingCdpRequests::take(std::uint64_t client_id, JsonValue& message) {
  auto id = cdp_integer_id(message.find("id"));
  if (!id) return true;
  if (*id <= 0) return false;  // the broker's own messages, or ids it never gave out
  auto it = entries_.find(static_cast<std::uint64_t>(*id));
  if (it == entries_.end()) return false;
  const Entry entry = it->second;
  entries_.erase(it);
  if (entry.client_id != client_id) return false;
  message.set("id", entry.own_id);
  return true;
}

JsonValue detach_target_message(std::string_view session_id) {
  JsonValue params = JsonValue::object();
  params.set("sessionId", session_id);
  JsonValue message = JsonValue::object();
  message.set("method", "Target.detachFromTarget");
  message.set("params", std::move(params));
  return message;
}

}  // namespace quorval::chrome
