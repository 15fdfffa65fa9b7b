#pragma once

// The command policy of the DevTools broker: which requests of a remote-debugging client may reach
// Chrome, which of Chrome's messages reach the client, and the table that maps the broker's own
// request ids back to the client's.
//
// Every object here belongs to the broker task that made it; nothing is shared between threads.
// Request and message values are JSON objects of the DevTools protocol: requests carry "id",
// "method", optional "params" and optional "sessionId"; replies carry "id" and "result" or "error";
// events carry "method" and "params".

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/channel.h"
#include "core/json_value.h"

namespace quorval::chrome {

using core::JsonValue;

inline constexpr std::string_view kCdpRefusalMessage =
    "This Chrome connection is limited to the existing EHR tabs.";
inline constexpr std::int64_t kCdpRefusalCode = -32000;
// A script-running request that names no context, on a tab whose page in scope has not yet been
// announced by Chrome (or has just gone): nothing to bind it to, so it is refused, not guessed at.
inline constexpr std::string_view kCdpNoContextMessage =
    "No page of this EHR tab is ready to run scripts yet; try again once it has loaded.";
inline constexpr std::size_t kMaxHeldAttachEvents = 32;
inline constexpr std::size_t kMaxPendingCdpRequests = 512;
// Per session; past it new contexts are not recorded, so they stay out of reach.
inline constexpr std::size_t kMaxTrackedContexts = 1024;
// Per session; past it new nodes are not recorded, so they stay out of reach.
inline constexpr std::size_t kMaxTrackedNodes = std::size_t{1} << 17;

// SipHash under a key drawn once per broker, so peers cannot pick keys that collide.
struct SeededHash {
  std::array<unsigned char, 16> key{};
  std::size_t operator()(std::string_view text) const noexcept;
  std::size_t operator()(std::int64_t value) const noexcept;
  std::size_t operator()(std::uint64_t value) const noexcept;
};
// A fresh random key.
SeededHash random_seeded_hash();

struct SeededStringHash : SeededHash {
  using is_transparent = void;
  using SeededHash::operator();
};

template <class V>
using StringMap = std::unordered_map<std::string, V, SeededStringHash, std::equal_to<>>;
using StringSet = std::unordered_set<std::string, SeededStringHash, std::equal_to<>>;
using IdSet = std::unordered_set<std::int64_t, SeededHash>;

// One live execution context of a tab session, as Chrome announced it.
struct RecordedContext {
  std::int64_t id = 0;      // "executionContextId": a new renderer process numbers its contexts anew
  std::string origin;       // its document's origin
  std::string frame;        // auxData.frameId; empty for none
  bool main_world = false;  // auxData.isDefault
  bool in_scope = false;    // its origin is in scope: only then may anything run or be read in it
  std::uint64_t order = 0;  // later announcements have higher numbers
  JsonValue description;    // Chrome's "context", announced again to a client that turns Runtime on
};

// The execution contexts and frames of one tab session, as Chrome announced them. A context or frame
// not named here as in scope (another origin's, or one never announced) is out of reach.
struct SessionContexts {
  explicit SessionContexts(SeededHash hash);
  // "uniqueContextId" -> the live context. Chrome never gives a unique id twice, so a script bound
  // to one runs in that document or nowhere.
  StringMap<RecordedContext> contexts;
  // "executionContextId" -> the unique id of the latest context announced with that number.
  std::unordered_map<std::int64_t, std::string, SeededHash> by_id;
  std::uint64_t announced = 0;
  StringSet frames;     // frames whose main world is in scope
  IdSet nodes;          // DOM node ids Chrome gave this session for nodes of documents in scope
  IdSet backend_nodes;  // backend node ids seen in documents in scope
};

// What a reply carries that must be narrowed to the documents in scope before the client sees it.
enum class ReplyScope : std::uint8_t {
  plain,          // nothing of a document
  document,       // "DOM.getDocument": result.root, which also starts the session's node ids anew
  node,           // "DOM.describeNode": result.node, of a node already checked in scope
  snapshot,       // "DOMSnapshot.captureSnapshot": every frame's document and one string table
  accessibility,  // "Accessibility.*": result.nodes or result.node
  location,       // "DOM.getNodeForLocation": the node under a point, of whichever frame is there
};

struct PendingReply {
  std::string session;
  ReplyScope scope = ReplyScope::plain;
  bool runtime_enable = false;  // the client's own "Runtime.enable" on a tab session
};

// What one attached client may do; its tables live and die with the client. Dropping it closes the
// client channel, since it holds the channel's only sender.
struct ClientPolicy {
  ClientPolicy(std::string ehr_origin, const std::vector<std::string>& allowed_origins, bool allow_navigation,
               core::Sender<JsonValue> client, std::uint64_t client_id,
               SeededHash hash = random_seeded_hash());

  std::string ehr_origin;
  StringSet allowed_origins;
  StringSet allowed_targets;               // targets whose current URL is in scope
  StringMap<std::string> target_urls;      // target id -> its current URL, for the targets in scope
  StringMap<std::string> session_targets;  // session id -> target id
  IdSet pending_target_lists;              // client ids of "Target.getTargets" requests
  IdSet pending_browser_attaches;          // client ids of "Target.attachToBrowserTarget" requests
  // Every request in flight by its client id: a second request with the same id would take the
  // first one's place, and its reply would pass unnarrowed.
  std::unordered_map<std::int64_t, PendingReply, SeededHash> pending_replies;
  StringSet browser_sessions;
  StringMap<JsonValue> held_attach_events;      // target id -> withheld "Target.attachedToTarget"
  StringMap<SessionContexts> session_contexts;  // tab session id -> its contexts in scope
  // Requests the broker itself must send to Chrome (under its own ids) once the current message is
  // through: "Runtime.enable" on each tab session in scope, so it always learns the contexts.
  std::vector<JsonValue> broker_requests;
  // Messages to hand to the client just before the current one: the contexts announced again ahead
  // of the answer to the client's own "Runtime.enable", which Chrome (on already) would not repeat.
  std::vector<JsonValue> client_first;
  StringSet runtime_sessions;  // tab sessions on which the client has turned Runtime on
  bool allow_navigation;
  bool client_discovery = false;  // the client asked for target discovery events
  core::Sender<JsonValue> client;
  std::uint64_t client_id;
  SeededHash hash;
};

// The URL parses, carries no user name or password, and its origin is the EHR origin or an allowed one.
bool url_in_scope(const ClientPolicy& policy, std::string_view url);

// Records in the allowed targets whether this target information's URL is in scope, and answers it.
bool classify_target(ClientPolicy& policy, const JsonValue& target_info);

// Whether the request may go to Chrome: an allow-list per place (no session, the browser session, the
// session of a tab in scope) of what a scoped tab needs, with the arguments that could reach another
// site checked. May rewrite the request's "params" (flat sessions, no pause for a debugger, the
// tab's own URLs for cookies, discovery kept on, scripts bound to the unique id of a context in
// scope) and note it as pending. On a refusal, `refusal` (when given) gets the sentence to answer.
bool check_cdp_request(ClientPolicy& policy, JsonValue& request, std::string_view* refusal = nullptr);

// Whether a message from Chrome (its "id" already the client's own) reaches the client. May narrow
// a target list's "result" and update the policy's tables.
bool filter_cdp_message(ClientPolicy& policy, JsonValue& message);

// The withheld attach event of a target that has just navigated into scope, to hand over after the
// message; none otherwise.
std::optional<JsonValue> release_held_attach_event(ClientPolicy& policy, const JsonValue& message);

// The answer to a refused request: the -32000 error with the request's own "id" and "sessionId".
JsonValue cdp_refusal(const JsonValue& request, std::string_view message = kCdpRefusalMessage);

// The broker's request ids and whom each belongs to.
class PendingCdpRequests {
 public:
  explicit PendingCdpRequests(SeededHash hash = random_seeded_hash()) : entries_(16, hash) {}

  // Gives the request the next broker id and remembers the client's own. False (nothing changed)
  // when the request's "id" is not a signed 64-bit integer or 512 requests are pending.
  bool record(std::uint64_t client_id, JsonValue& request);
  // False when the message answers a broker id that is unknown or belongs to another client;
  // otherwise true, with the client's own id put back. Messages without an integer id pass as they are.
  bool take(std::uint64_t client_id, JsonValue& message);
  void clear() { entries_.clear(); }
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::uint64_t client_id;
    std::int64_t own_id;
  };
  std::unordered_map<std::uint64_t, Entry, SeededHash> entries_;
  std::uint64_t last_broker_id_ = 0;
};

// The value as a signed 64-bit integer, when it is an integer that fits.
std::optional<std::int64_t> cdp_integer_id(const JsonValue* value);

// {"method": "Target.detachFromTarget", "params": {"sessionId": session}}.
JsonValue detach_target_message(std::string_view session_id);

}  // namespace quorval::chrome
