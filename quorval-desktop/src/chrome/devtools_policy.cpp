#include "chrome/devtools_policy.h"

#include "chrome/devtools_documents.h"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <vector>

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

// What a method needs checked or rewritten besides the session and target scope.
enum class Check {
  none,
  navigate,        // the navigation check
  reload,          // only with the allow-navigation flag
  flat,            // a flat session: "flatten" must not be false, and is set
  auto_attach,     // flat, and never paused waiting for a debugger
  discover,        // the broker keeps discovery on; the client's wish decides what it is shown
  cookie_urls,     // every URL in scope; none named means the tab's own
  origin,          // params.origin in scope
  key_event,       // no key or editing command that pastes
  mouse_event,     // no middle button, which pastes the selection
  script,          // runs script: bound to the unique id of a context in scope
  runtime_off,     // the broker learns contexts from Runtime's events, so Runtime stays on
  isolated_world,  // never with universal access, which reads other sites with the user's cookies,
                   // and only in a frame in scope
  browser_attach,
  target_list,
};

using Rules = std::unordered_map<std::string_view, Check>;

// What the session of a tab in scope may ask. Anything else can reach another site, the whole
// browser, the file system or a nested session, and is refused.
const Rules& tab_rules() {
  static const Rules rules = {
      {"Accessibility.disable", Check::none},
      {"Accessibility.enable", Check::none},
      {"Accessibility.getAXNodeAndAncestors", Check::none},
      {"Accessibility.getChildAXNodes", Check::none},
      {"Accessibility.getFullAXTree", Check::none},
      {"Accessibility.getPartialAXTree", Check::none},
      {"Accessibility.getRootAXNode", Check::none},
      {"Accessibility.queryAXTree", Check::none},
      {"Browser.getVersion", Check::none},
      {"Browser.getWindowForTarget", Check::none},
      {"DOM.describeNode", Check::none},
      {"DOM.disable", Check::none},
      {"DOM.enable", Check::none},
      {"DOM.focus", Check::none},
      {"DOM.getAttributes", Check::none},
      {"DOM.getBoxModel", Check::none},
      {"DOM.getContentQuads", Check::none},
      {"DOM.getDocument", Check::none},
      {"DOM.getFrameOwner", Check::none},
      {"DOM.getNodeForLocation", Check::none},
      {"DOM.getOuterHTML", Check::none},
      {"DOM.pushNodesByBackendIdsToFrontend", Check::none},
      {"DOM.querySelector", Check::none},
      {"DOM.querySelectorAll", Check::none},
      {"DOM.removeAttribute", Check::none},
      {"DOM.requestChildNodes", Check::none},
      {"DOM.requestNode", Check::none},
      {"DOM.resolveNode", Check::none},
      {"DOM.scrollIntoViewIfNeeded", Check::none},
      {"DOM.setAttributeValue", Check::none},
      {"DOM.setAttributesAsText", Check::none},
      {"DOM.setNodeValue", Check::none},
      {"DOMSnapshot.captureSnapshot", Check::none},
      {"DOMSnapshot.disable", Check::none},
      {"DOMSnapshot.enable", Check::none},
      {"Input.dispatchKeyEvent", Check::key_event},
      {"Input.dispatchMouseEvent", Check::mouse_event},
      {"Input.dispatchTouchEvent", Check::none},
      {"Input.imeSetComposition", Check::none},
      {"Input.insertText", Check::none},
      {"Log.disable", Check::none},
      {"Log.enable", Check::none},
      {"Network.disable", Check::none},
      {"Network.enable", Check::none},
      {"Network.getCookies", Check::cookie_urls},
      {"Page.captureScreenshot", Check::none},
      {"Page.createIsolatedWorld", Check::isolated_world},
      {"Page.disable", Check::none},
      {"Page.enable", Check::none},
      {"Page.getFrameTree", Check::none},
      {"Page.getLayoutMetrics", Check::none},
      {"Page.handleJavaScriptDialog", Check::none},
      {"Page.navigate", Check::navigate},
      {"Page.printToPDF", Check::none},
      {"Page.reload", Check::reload},
      {"Page.setLifecycleEventsEnabled", Check::none},
      {"Page.stopLoading", Check::none},
      {"Runtime.awaitPromise", Check::none},
      // "Runtime.compileScript", "Runtime.runScript" and "Runtime.globalLexicalScopeNames" name their
      // context only by number, which a navigation to another site's process can give again: they
      // cannot be bound to one document and are refused.
      {"Runtime.callFunctionOn", Check::script},
      {"Runtime.disable", Check::runtime_off},
      {"Runtime.discardConsoleEntries", Check::none},
      {"Runtime.enable", Check::none},
      {"Runtime.evaluate", Check::script},
      {"Runtime.getProperties", Check::none},
      {"Runtime.releaseObject", Check::none},
      {"Runtime.releaseObjectGroup", Check::none},
      {"Runtime.runIfWaitingForDebugger", Check::none},
      {"Storage.clearDataForOrigin", Check::origin},
      {"Target.detachFromTarget", Check::none},
      {"Target.getTargetInfo", Check::none},
      {"Target.setAutoAttach", Check::auto_attach},
  };
  return rules;
}

// Without a session: the target bookkeeping, and opening tabs under the navigation check.
const Rules& root_rules() {
  static const Rules rules = {
      {"Browser.getVersion", Check::none},
      {"Browser.getWindowForTarget", Check::none},
      {"Target.attachToBrowserTarget", Check::browser_attach},
      {"Target.attachToTarget", Check::flat},
      {"Target.createTarget", Check::navigate},
      {"Target.detachFromTarget", Check::none},
      {"Target.getTargetInfo", Check::none},
      {"Target.getTargets", Check::target_list},
      {"Target.setAutoAttach", Check::auto_attach},
      {"Target.setDiscoverTargets", Check::discover},
  };
  return rules;
}

// The browser session sees every tab: target bookkeeping only.
const Rules& browser_session_rules() {
  static const Rules rules = {
      {"Target.attachToTarget", Check::flat},    {"Target.createTarget", Check::navigate},
      {"Target.detachFromTarget", Check::none},  {"Target.getTargetInfo", Check::none},
      {"Target.getTargets", Check::target_list}, {"Target.setDiscoverTargets", Check::none},
  };
  return rules;
}

bool navigation_allowed(ClientPolicy& policy, std::string_view method, JsonValue& request) {
  if (!policy.allow_navigation) return false;
  const JsonValue* params = object_member(request, "params");
  const std::string* url = params ? text_member(*params, "url") : nullptr;
  if (!url || !url_in_scope(policy, *url)) return false;
  if (method == "Target.createTarget") {
    const JsonValue* context = params->find("browserContextId");
    if (context && !context->is_null()) return false;
  }
  return true;
}

bool flatten_not_refused(const JsonValue& request) {
  const JsonValue* params = object_member(request, "params");
  const JsonValue* flatten = params ? params->find("flatten") : nullptr;
  return !flatten || flatten->is_null() || *flatten == JsonValue(true);
}

// Without URLs Chrome reads the cookies of every frame of the tab, other sites' frames too.
bool cookie_urls_allowed(ClientPolicy& policy, const std::string& session, JsonValue& request) {
  const JsonValue* params = object_member(request, "params");
  const JsonValue* urls = params ? params->find("urls") : nullptr;
  if (urls && !urls->is_null() && !(urls->is_array() && urls->as_array().empty())) {
    if (!urls->is_array()) return false;
    for (const auto& url : urls->as_array()) {
      if (!url.is_string() || !url_in_scope(policy, url.as_string())) return false;
    }
    return true;
  }
  auto target = policy.session_targets.find(session);
  if (target == policy.session_targets.end()) return false;
  auto url = policy.target_urls.find(target->second);
  if (url == policy.target_urls.end()) return false;
  core::JsonArray own;
  own.emplace_back(url->second);
  params_of(request).set("urls", JsonValue(std::move(own)));
  return true;
}

std::string lower_case(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

// Modifier bits of the protocol's key events.
constexpr std::int64_t kCtrl = 2, kMeta = 4, kShift = 8;
// Windows virtual key codes.
constexpr std::int64_t kKeyV = 0x56, kKeyInsert = 0x2D;

// The clipboard holds whatever the user copied elsewhere: a key event may not paste it, whichever
// field spells the key (Blink's editor goes by the key code, pages by "key" and "code") and
// whatever its type ("rawKeyDown", "keyDown", "char" and "keyUp" alike).
bool key_event_allowed(const JsonValue& request) {
  const JsonValue* params = object_member(request, "params");
  if (!params) return true;
  if (const JsonValue* commands = params->find("commands"); commands && !commands->is_null()) {
    if (!commands->is_array()) return false;
    for (const auto& command : commands->as_array()) {
      if (!command.is_string()) return false;
      if (lower_case(command.as_string()).find("paste") != std::string::npos) return false;
    }
  }
  std::int64_t modifiers = 0;
  if (const JsonValue* m = params->find("modifiers"); m && !m->is_null()) {
    const auto bits = cdp_integer_id(m);
    if (!bits) return false;
    modifiers = *bits;
  }
  bool v = false, insert = false, paste_key = false;
  for (const char* key : {"key", "code", "keyIdentifier", "text", "unmodifiedText"}) {
    const JsonValue* value = params->find(key);
    if (!value || value->is_null()) continue;
    if (!value->is_string()) return false;
    const std::string name = lower_case(value->as_string());
    v = v || name == "v" || name == "keyv" || name == "u+0056" || name == "\x16";
    insert = insert || name == "insert";
    paste_key = paste_key || name == "paste";
  }
  for (const char* key : {"windowsVirtualKeyCode", "nativeVirtualKeyCode"}) {
    const JsonValue* value = params->find(key);
    if (!value || value->is_null()) continue;
    const auto code = cdp_integer_id(value);
    if (!code) return false;
    v = v || *code == kKeyV;
    insert = insert || *code == kKeyInsert;
  }
  if (paste_key) return false;
  if (v && (modifiers & (kCtrl | kMeta)) != 0) return false;  // Ctrl+V, Cmd+V, Ctrl+Shift+V
  if (insert && (modifiers & kShift) != 0) return false;      // Shift+Insert
  return true;
}

// On Linux the middle button pastes the primary selection, whatever the user last selected.
bool mouse_event_allowed(const JsonValue& request) {
  constexpr std::int64_t kMiddleButton = 4;
  const JsonValue* params = object_member(request, "params");
  if (!params) return true;
  if (const JsonValue* button = params->find("button"); button && !button->is_null()) {
    if (!button->is_string() || lower_case(button->as_string()) == "middle") return false;
  }
  if (const JsonValue* buttons = params->find("buttons"); buttons && !buttons->is_null()) {
    const auto bits = cdp_integer_id(buttons);
    if (!bits || (*bits & kMiddleButton) != 0) return false;
  }
  return true;
}

// The context a remote object lives in: its id is "<isolate>.<context>.<object>".
std::optional<std::int64_t> object_context(std::string_view object_id) {
  const auto first = object_id.find('.');
  const auto last = object_id.rfind('.');
  if (first == std::string_view::npos || first == last) return std::nullopt;
  const std::string_view middle = object_id.substr(first + 1, last - first - 1);
  std::int64_t context = 0;
  auto [end, error] = std::from_chars(middle.data(), middle.data() + middle.size(), context);
  if (error != std::errc() || end != middle.data() + middle.size() || middle.empty()) return std::nullopt;
  return context;
}

// The live context in scope with this number or unique id; none when the latest context announced
// under it is out of scope, has gone, or was never announced.
const RecordedContext* context_by_unique(const SessionContexts* contexts, std::string_view unique_id) {
  if (!contexts) return nullptr;
  auto found = contexts->contexts.find(unique_id);
  return found != contexts->contexts.end() && found->second.in_scope ? &found->second : nullptr;
}

const RecordedContext* context_by_number(const SessionContexts* contexts, std::int64_t id) {
  if (!contexts) return nullptr;
  auto number = contexts->by_id.find(id);
  return number == contexts->by_id.end() ? nullptr : context_by_unique(contexts, number->second);
}

bool context_id_in_scope(const SessionContexts* contexts, const JsonValue* id) {
  if (!id || id->is_null()) return true;  // none named: the tab's main world
  const auto context = cdp_integer_id(id);
  return context && context_by_number(contexts, *context);
}

bool object_in_scope(const SessionContexts* contexts, const JsonValue* object_id) {
  if (!object_id || object_id->is_null()) return true;
  if (!object_id->is_string() || !contexts) return false;
  const auto context = object_context(object_id->as_string());
  return context && context_by_number(contexts, *context);
}

// A frame of another origin inside an EHR tab is another site: no command may run script, read an
// object or make a world in an execution context whose origin is out of scope. Chrome names the
// contexts in its "Runtime.executionContextCreated" events; one it never named is out of reach.
bool contexts_allowed(const ClientPolicy& policy, const std::string& session, Check check,
                      const JsonValue& request) {
  const JsonValue* params = object_member(request, "params");
  if (!params) return true;
  auto found = policy.session_contexts.find(session);
  const SessionContexts* contexts = found == policy.session_contexts.end() ? nullptr : &found->second;
  for (const char* key : {"executionContextId", "contextId"}) {
    if (!context_id_in_scope(contexts, params->find(key))) return false;
  }
  if (const JsonValue* unique = params->find("uniqueContextId"); unique && !unique->is_null()) {
    if (!unique->is_string() || !context_by_unique(contexts, unique->as_string())) return false;
  }
  for (const char* key : {"objectId", "promiseObjectId"}) {
    if (!object_in_scope(contexts, params->find(key))) return false;
  }
  if (const JsonValue* arguments = params->find("arguments"); arguments && !arguments->is_null()) {
    if (!arguments->is_array()) return false;
    for (const auto& argument : arguments->as_array()) {
      if (argument.is_object() && !object_in_scope(contexts, argument.find("objectId"))) return false;
    }
  }
  // The console's helpers reach past the context (queryObjects walks the whole heap).
  if (const JsonValue* api = params->find("includeCommandLineAPI");
      api && !api->is_null() && *api != JsonValue(false))
    return false;
  const bool names_frame = params->find("frameId") && !params->find("frameId")->is_null();
  if (check == Check::isolated_world || names_frame) {
    const std::string* frame = text_member(*params, "frameId");
    if (!frame || !frame_in_scope(policy, session, *frame)) return false;
  }
  // A node of another site's document (a frame's) is out of reach, by node id or backend id alike.
  return named_nodes_in_scope(policy, session, *params);
}

void forget_context(SessionContexts& contexts, const std::string& unique_id) {
  auto found = contexts.contexts.find(unique_id);
  if (found == contexts.contexts.end()) return;
  auto number = contexts.by_id.find(found->second.id);
  if (number != contexts.by_id.end() && number->second == unique_id) contexts.by_id.erase(number);
  contexts.contexts.erase(found);
}

// Forgets the frame's contexts for which `drop` answers true.
template <class Drop>
void forget_frame_contexts(SessionContexts& contexts, std::string_view frame, Drop drop) {
  std::vector<std::string> gone;
  for (const auto& [unique_id, context] : contexts.contexts) {
    if (context.frame == frame && drop(context)) gone.push_back(unique_id);
  }
  for (const auto& unique_id : gone) forget_context(contexts, unique_id);
}

// Keeps the session's table of contexts in scope up to date with Chrome's events. Every context
// that a frame held goes when the frame navigates or Chrome says it went; what remains is only ever
// reached by its unique id, so a late event can leave at most a context that no longer runs.
void track_contexts(ClientPolicy& policy, const std::string& session, std::string_view method,
                    const JsonValue& message) {
  const JsonValue* params = object_member(message, "params");
  if (method == "Runtime.executionContextsCleared") {
    policy.session_contexts.erase(session);
    return;
  }
  if (!params) return;
  if (method == "Runtime.executionContextDestroyed") {
    auto found = policy.session_contexts.find(session);
    if (found == policy.session_contexts.end()) return;
    SessionContexts& contexts = found->second;
    if (const std::string* unique = text_member(*params, "executionContextUniqueId")) {
      forget_context(contexts, *unique);
    } else if (auto id = cdp_integer_id(params->find("executionContextId"))) {
      if (auto number = contexts.by_id.find(*id); number != contexts.by_id.end()) {
        const std::string unique_id = number->second;
        forget_context(contexts, unique_id);
      }
    }
    return;
  }
  if (method == "Page.frameNavigated" || method == "Page.frameDetached") {
    // A frame is in scope while its document's origin is; one that leaves or goes is out, and the
    // contexts of the document it held go with it.
    const JsonValue* frame = object_member(*params, "frame");
    const std::string* id = frame ? text_member(*frame, "id") : text_member(*params, "frameId");
    if (!id) return;
    const std::string* origin = frame ? text_member(*frame, "securityOrigin") : nullptr;
    auto [entry, _] = policy.session_contexts.try_emplace(session, policy.hash);
    forget_frame_contexts(entry->second, *id, [](const RecordedContext&) { return true; });
    if (method == "Page.frameNavigated" && origin && url_in_scope(policy, *origin)) {
      if (entry->second.frames.size() < kMaxTrackedContexts) entry->second.frames.insert(*id);
    } else {
      entry->second.frames.erase(*id);
    }
    return;
  }
  if (method != "Runtime.executionContextCreated") return;
  const JsonValue* context = object_member(*params, "context");
  if (!context) return;
  const auto id = cdp_integer_id(context->find("id"));
  const std::string* origin = text_member(*context, "origin");
  const std::string* unique = text_member(*context, "uniqueId");
  const JsonValue* aux = object_member(*context, "auxData");
  const std::string* frame = aux ? text_member(*aux, "frameId") : nullptr;
  const JsonValue* is_default = aux ? aux->find("isDefault") : nullptr;
  const bool main_world = is_default && *is_default == JsonValue(true);
  const bool in_scope = origin && url_in_scope(policy, *origin);
  auto [entry, _] = policy.session_contexts.try_emplace(session, policy.hash);
  SessionContexts& contexts = entry->second;
  // A frame's new main world means a new document: whatever the frame held before is gone.
  if (frame && main_world)
    forget_frame_contexts(contexts, *frame, [](const RecordedContext&) { return true; });
  // Its number may be one a context in scope had in another process.
  if (id) {
    if (auto number = contexts.by_id.find(*id); number != contexts.by_id.end()) {
      const std::string unique_id = number->second;
      forget_context(contexts, unique_id);
    }
  }
  if (unique) forget_context(contexts, *unique);
  if (!in_scope && frame && main_world) contexts.frames.erase(*frame);
  // Without a unique id a script could not be bound to this document alone: not recorded.
  if (!id || !unique) return;
  // Other origins' contexts are kept only to be announced again, and never crowd out those in scope.
  if (contexts.contexts.size() >= (in_scope ? kMaxTrackedContexts : kMaxTrackedContexts / 2)) return;
  contexts.contexts.insert_or_assign(
      *unique, RecordedContext{*id, origin ? *origin : std::string(), frame ? *frame : std::string(),
                               main_world, in_scope, ++contexts.announced, *context});
  contexts.by_id.insert_or_assign(*id, *unique);
  if (in_scope && frame && main_world && contexts.frames.size() < kMaxTrackedContexts)
    contexts.frames.insert(*frame);
}

// A tab's URL moved to another origin: the top frame's contexts of any other origin are of a
// document it no longer shows. (Chrome's own events say so too; this does not wait for them.)
void track_target_url(ClientPolicy& policy, const std::string& target, const std::string& url) {
  auto parsed = core::Url::parse(url);
  const std::string origin = parsed ? parsed->origin() : std::string();
  for (const auto& [session, session_target] : policy.session_targets) {
    if (session_target != target) continue;
    auto found = policy.session_contexts.find(session);
    if (found == policy.session_contexts.end()) continue;
    forget_frame_contexts(found->second, target,
                          [&](const RecordedContext& context) { return context.origin != origin; });
  }
}

// Binds a request that runs script to one context in scope by its unique id, which a navigation
// cannot give to another document: a context named by number becomes that context's unique id, and
// a request that names none gets the main world of the tab's top frame. Chrome then runs it there
// or nowhere, whatever the tab shows by the time it arrives.
bool bind_script_context(ClientPolicy& policy, const std::string& session, std::string_view method,
                         JsonValue& request, std::string_view* refusal) {
  JsonValue& params = params_of(request);
  const char* number_key = method == "Runtime.evaluate" ? "contextId" : "executionContextId";
  // A function called on an object runs in that object's context, already checked to be in scope.
  if (method == "Runtime.callFunctionOn") {
    const JsonValue* object = params.find("objectId");
    if (object && !object->is_null()) return true;
  }
  auto found = policy.session_contexts.find(session);
  SessionContexts* contexts = found == policy.session_contexts.end() ? nullptr : &found->second;
  const JsonValue* unique = params.find("uniqueContextId");
  const JsonValue* number = params.find(number_key);
  const bool names_unique = unique && !unique->is_null();
  const bool names_number = number && !number->is_null();
  if (names_unique && names_number) return false;
  if (names_unique) return unique->is_string() && context_by_unique(contexts, unique->as_string());
  std::string bound;
  if (names_number) {
    const auto id = cdp_integer_id(number);
    if (!id || !context_by_number(contexts, *id)) return false;
    bound = contexts->by_id.find(*id)->second;
  } else {
    auto target = policy.session_targets.find(session);
    const RecordedContext* latest = nullptr;
    if (contexts && target != policy.session_targets.end()) {
      for (const auto& [unique_id, context] : contexts->contexts) {
        if (!context.in_scope || !context.main_world || context.frame != target->second) continue;
        if (!latest || context.order > latest->order) {
          latest = &context;
          bound = unique_id;
        }
      }
    }
    if (!latest) {
      if (refusal) *refusal = kCdpNoContextMessage;
      return false;
    }
  }
  std::erase_if(params.members(), [&](const core::JsonMember& m) { return m.key == number_key; });
  params.set("uniqueContextId", JsonValue(std::move(bound)));
  return true;
}

// The broker turned Runtime on when the tab's session was attached, so Chrome does not announce the
// live contexts again when the client turns it on: the broker does, as Chrome would have, just
// ahead of the answer.
void announce_contexts_again(ClientPolicy& policy, const std::string& session) {
  if (!policy.runtime_sessions.insert(session).second) return;
  auto found = policy.session_contexts.find(session);
  if (found == policy.session_contexts.end()) return;
  std::vector<const RecordedContext*> live;
  for (const auto& [_, context] : found->second.contexts) live.push_back(&context);
  std::sort(live.begin(), live.end(), [](auto* a, auto* b) { return a->order < b->order; });
  for (const RecordedContext* context : live) {
    JsonValue params = JsonValue::object();
    params.set("context", context->description);
    JsonValue event = JsonValue::object();
    event.set("method", "Runtime.executionContextCreated");
    event.set("params", std::move(params));
    event.set("sessionId", session);
    policy.client_first.push_back(std::move(event));
  }
}

// Console output and exceptions of a context out of scope carry another site's data.
bool from_context_out_of_scope(const ClientPolicy& policy, const std::string& session,
                               std::string_view method, const JsonValue& message) {
  const JsonValue* params = object_member(message, "params");
  const JsonValue* id = nullptr;
  if (method == "Runtime.consoleAPICalled") {
    id = params ? params->find("executionContextId") : nullptr;
  } else if (method == "Runtime.exceptionThrown") {
    const JsonValue* details = params ? object_member(*params, "exceptionDetails") : nullptr;
    id = details ? details->find("executionContextId") : nullptr;
  } else {
    return false;
  }
  auto found = policy.session_contexts.find(session);
  const auto context = cdp_integer_id(id);
  return !context || found == policy.session_contexts.end() || !context_by_number(&found->second, *context);
}

// A request of a frame of another site carries that site's data (a form's posted text, its pages'
// addresses and headers).
bool network_event_in_scope(const ClientPolicy& policy, const std::string& session,
                            const JsonValue& message) {
  const JsonValue* params = object_member(message, "params");
  const JsonValue* frame = params ? params->find("frameId") : nullptr;
  if (!frame || frame->is_null()) return true;
  return frame->is_string() && frame_in_scope(policy, session, frame->as_string());
}

bool is_discovery_event(std::string_view method) {
  return method == "Target.targetCreated" || method == "Target.targetInfoChanged" ||
         method == "Target.targetDestroyed";
}

// Raw headers with the cookies of every site the tab talks to.
bool is_raw_network_event(std::string_view method) {
  return method == "Network.requestWillBeSentExtraInfo" || method == "Network.responseReceivedExtraInfo";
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
                           SeededHash hash_)
    : ehr_origin(std::move(ehr_origin_)),
      allowed_origins(allowed.begin(), allowed.end(), kBuckets, SeededStringHash{hash_}),
      allowed_targets(kBuckets, SeededStringHash{hash_}),
      target_urls(kBuckets, SeededStringHash{hash_}),
      session_targets(kBuckets, SeededStringHash{hash_}),
      pending_target_lists(kBuckets, hash_),
      pending_browser_attaches(kBuckets, hash_),
      pending_replies(kBuckets, hash_),
      browser_sessions(kBuckets, SeededStringHash{hash_}),
      held_attach_events(kBuckets, SeededStringHash{hash_}),
      session_contexts(kBuckets, SeededStringHash{hash_}),
      runtime_sessions(kBuckets, SeededStringHash{hash_}),
      allow_navigation(allow_navigation_),
      client(std::move(client_)),
      client_id(client_id_),
      hash(hash_) {}

SessionContexts::SessionContexts(SeededHash hash)
    : contexts(kBuckets, SeededStringHash{hash}),
      by_id(kBuckets, hash),
      frames(kBuckets, SeededStringHash{hash}),
      nodes(kBuckets, hash),
      backend_nodes(kBuckets, hash) {}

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
    policy.target_urls.insert_or_assign(target_id, *url);
    return true;
  }
  policy.allowed_targets.erase(target_id);
  policy.target_urls.erase(target_id);
  return false;
}

bool check_cdp_request(ClientPolicy& policy, JsonValue& request, std::string_view* refusal) {
  const std::string* method_text = text_member(request, "method");
  const std::string method = method_text ? *method_text : std::string();
  const JsonValue* session_value = request.find("sessionId");
  const bool has_session = session_value && !session_value->is_null();
  if (has_session && !session_value->is_string()) return false;
  // A copy: some checks below rewrite the request, which may move its members.
  const std::string session_id = has_session ? session_value->as_string() : std::string();
  const bool in_browser_session = has_session && policy.browser_sessions.contains(session_id);

  // Where the request goes decides what it may ask.
  const Rules* rules = &root_rules();
  if (in_browser_session) {
    rules = &browser_session_rules();
  } else if (has_session) {
    if (!session_in_scope(policy, session_id)) return false;
    rules = &tab_rules();
  }
  auto rule = rules->find(method);
  if (rule == rules->end()) return false;

  switch (rule->second) {
    case Check::navigate:
      if (!navigation_allowed(policy, method, request)) return false;
      break;
    case Check::reload:
    case Check::browser_attach:
      if (!policy.allow_navigation) return false;
      break;
    case Check::flat:
    case Check::auto_attach:
      if (!flatten_not_refused(request)) return false;
      break;
    case Check::cookie_urls:
      if (!cookie_urls_allowed(policy, session_id, request)) return false;
      break;
    case Check::origin: {
      const JsonValue* params = object_member(request, "params");
      const std::string* origin = params ? text_member(*params, "origin") : nullptr;
      if (!origin || !url_in_scope(policy, *origin)) return false;
      break;
    }
    case Check::key_event:
      if (!key_event_allowed(request)) return false;
      break;
    case Check::mouse_event:
      if (!mouse_event_allowed(request)) return false;
      break;
    case Check::isolated_world: {
      // The protocol's own spelling; any value but false (or none) is refused, not guessed at.
      const JsonValue* params = object_member(request, "params");
      const JsonValue* grant = params ? params->find("grantUniveralAccess") : nullptr;
      if (grant && !grant->is_null() && *grant != JsonValue(false)) return false;
      if (!params || !text_member(*params, "frameId")) return false;
      break;
    }
    case Check::none:
    case Check::discover:
    case Check::target_list:
    case Check::script:
    case Check::runtime_off:
      break;
  }

  if (has_session && !in_browser_session && !contexts_allowed(policy, session_id, rule->second, request))
    return false;
  if (rule->second == Check::script && !bind_script_context(policy, session_id, method, request, refusal))
    return false;

  // A named target must be one in scope.
  if (const JsonValue* params = object_member(request, "params")) {
    if (const JsonValue* target = params->find("targetId"); target && !target->is_null()) {
      if (!target->is_string() || !policy.allowed_targets.contains(target->as_string())) return false;
    }
  }

  // One request in flight per client id: the reply is matched to its request by it.
  const auto id = cdp_integer_id(request.find("id"));
  if (id) {
    if (policy.pending_replies.contains(*id) || policy.pending_replies.size() >= kMaxPendingCdpRequests)
      return false;
    const bool tab = has_session && !in_browser_session;
    policy.pending_replies.insert_or_assign(
        *id, PendingReply{session_id, tab ? reply_scope_of(method) : ReplyScope::plain,
                          tab && method == "Runtime.enable"});
  }

  // Allowed. Rewrites: a new target must never sit paused waiting for a debugger the client may not
  // have, sessions are flat (a nested one would carry commands past this policy), and tabs open
  // behind the user's.
  switch (rule->second) {
    case Check::auto_attach:
      params_of(request).set("waitForDebuggerOnStart", false);
      params_of(request).set("flatten", true);
      break;
    case Check::flat:
      params_of(request).set("flatten", true);
      break;
    case Check::navigate:
      if (method == "Target.createTarget") params_of(request).set("background", true);
      break;
    case Check::discover: {
      // The broker keeps discovery on for its own scope tracking; it only remembers whether the
      // client wants to see the events.
      const JsonValue* params = object_member(request, "params");
      const JsonValue* discover = params ? params->find("discover") : nullptr;
      policy.client_discovery = discover && *discover == JsonValue(true);
      JsonValue on = JsonValue::object();
      on.set("discover", true);
      request.set("params", std::move(on));
      break;
    }
    case Check::target_list:
      if (id) policy.pending_target_lists.insert(*id);
      break;
    case Check::runtime_off:
      // Turned off, Runtime would no longer announce the contexts of the documents that follow, and
      // every script would be refused; Chrome answers the enable as it would the disable.
      request.set("method", "Runtime.enable");
      policy.runtime_sessions.erase(session_id);
      break;
    case Check::browser_attach:
      if (id) policy.pending_browser_attaches.insert(*id);
      break;
    default:
      break;
  }
  return true;
}

bool filter_cdp_message(ClientPolicy& policy, JsonValue& message) {
  if (auto id = cdp_integer_id(message.find("id"))) {
    if (auto pending = policy.pending_replies.find(*id); pending != policy.pending_replies.end()) {
      const PendingReply reply = std::move(pending->second);
      policy.pending_replies.erase(pending);
      if (reply.runtime_enable && message.find("result")) announce_contexts_again(policy, reply.session);
      // What cannot be narrowed to the documents in scope is answered as refused.
      if (!narrow_reply(policy, reply.session, reply.scope, message)) message = cdp_refusal(message);
    }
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
  const std::string* message_session = text_member(message, "sessionId");
  if (method && *method == "Target.targetDestroyed") {
    const JsonValue* params = object_member(message, "params");
    if (const std::string* target = params ? text_member(*params, "targetId") : nullptr) {
      policy.allowed_targets.erase(*target);
      policy.target_urls.erase(*target);
    }
  }
  if (method && is_raw_network_event(*method)) return false;
  if (method && *method == "Target.detachedFromTarget") {
    const JsonValue* params = object_member(message, "params");
    if (const std::string* session = params ? text_member(*params, "sessionId") : nullptr)
      policy.session_contexts.erase(*session);
  }
  // Contexts are followed on every tab session, also while its tab is out of scope: a page in scope
  // that it comes back to may be announced before the tab's new URL is.
  if (method && message_session && policy.session_targets.contains(*message_session))
    track_contexts(policy, *message_session, *method, message);
  if (method && message_session && session_in_scope(policy, *message_session)) {
    // Runtime is on for the broker's sake; the client hears its events only once it turned it on.
    if (method->starts_with("Runtime.") && !policy.runtime_sessions.contains(*message_session)) return false;
    if (from_context_out_of_scope(policy, *message_session, *method, message)) return false;
    if (!narrow_event(policy, *message_session, *method, message)) return false;
    if (method->starts_with("Network.") && !network_event_in_scope(policy, *message_session, message))
      return false;
  }
  if (method && (*method == "Target.targetCreated" || *method == "Target.targetInfoChanged" ||
                 *method == "Target.attachedToTarget")) {
    const JsonValue* params = object_member(message, "params");
    static const JsonValue kNoInfo = JsonValue::object();
    const JsonValue* info = params ? params->find("targetInfo") : nullptr;
    const JsonValue& target_info = info ? *info : kNoInfo;
    const bool in_scope = classify_target(policy, target_info);
    if (*method == "Target.targetInfoChanged") {
      const std::string* target_id = text_member(target_info, "targetId");
      const std::string* url = text_member(target_info, "url");
      if (target_id) track_target_url(policy, *target_id, url ? *url : std::string());
    }
    if (*method == "Target.attachedToTarget") {
      const std::string* target_id = text_member(target_info, "targetId");
      if (in_scope) {
        const std::string* session = text_member(*params, "sessionId");
        if (session && target_id) {
          const bool known = policy.session_targets.contains(*session);
          policy.session_targets[*session] = *target_id;
          // The broker learns a tab's contexts from Runtime's events whether or not the client
          // turns them on; without them every script on the tab is refused.
          if (!known) {
            JsonValue enable = JsonValue::object();
            enable.set("method", "Runtime.enable");
            enable.set("sessionId", *session);
            policy.broker_requests.push_back(std::move(enable));
          }
        }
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
  // The broker's own discovery events are shown only to a client that asked for them.
  if (method && !message_session && is_discovery_event(*method) && !policy.client_discovery) return false;

  if (message_session) {
    return policy.browser_sessions.contains(*message_session) || session_in_scope(policy, *message_session);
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

JsonValue cdp_refusal(const JsonValue& request, std::string_view message) {
  JsonValue error = JsonValue::object();
  error.set("code", kCdpRefusalCode);
  error.set("message", message);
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
