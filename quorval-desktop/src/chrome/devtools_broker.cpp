#include "chrome/devtools_broker.h"

#include <optional>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "chrome/serve_two.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/logging.h"

namespace quorval::chrome {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

auto broker_log() {
  return core::logger("quorval_desktop_lib::chrome::devtools_broker");
}

using DevToolsReader = core::FrameReader<core::WebSocketMessage, core::NetError>;

// Drops Chrome's connection when the broker goes, also when it is aborted: an aborted broker sends
// nothing more, and Chrome must not keep a session nobody serves.
struct AbortOnExit {
  std::shared_ptr<core::WebSocketConnection> socket;
  ~AbortOnExit() { socket->abort(); }
};

std::optional<std::string> serialise(const JsonValue& value) {
  auto text = core::write_json(value);
  if (!text) return std::nullopt;
  return std::move(*text);
}

class Broker {
 public:
  Broker(std::shared_ptr<core::WebSocketConnection> devtools, core::Receiver<BrokerCommand> commands)
      : devtools_(std::move(devtools)),
        commands_(std::move(commands)),
        hash_(random_seeded_hash()),
        pending_(hash_),
        known_sessions_(16, SeededStringHash{hash_}) {}

  // One message from Chrome; false ends the broker.
  asio::awaitable<bool> on_chrome(std::expected<core::WebSocketMessage, core::NetError> item) {
    if (!item) {
      broker_log()->info("Chrome's DevTools connection ended: {}", item.error().message);
      co_return false;
    }
    if (item->kind != core::WebSocketMessageKind::text) {
      broker_log()->info("Chrome's DevTools connection closed or sent a binary message");
      co_return false;
    }
    auto parsed = core::parse_json(item->data, {core::JsonKeys::sorted_last_wins, kMaxDevToolsJsonDepth});
    if (!parsed) {
      broker_log()->warn("Chrome sent a DevTools message that is not JSON");
      co_return false;
    }
    JsonValue message = std::move(*parsed);
    note_known_session(message);
    if (!policy_) co_return true;
    if (!pending_.take(policy_->client_id, message)) co_return true;
    // A target event the client is not shown may still release a held attach event.
    policy_->client_first.clear();
    bool passes = filter_cdp_message(*policy_, message);
    // What goes ahead of a message that is refused after all goes nowhere.
    std::vector<JsonValue> first;
    if (passes) first = std::move(policy_->client_first);
    policy_->client_first.clear();
    auto released = release_held_attach_event(*policy_, message);
    // Before the client hears of a new tab session, so Chrome turns Runtime on before anything the
    // client sends there.
    if (!co_await send_broker_requests()) co_return false;
    // A reply whose tab left the scope while the request was on its way is refused, so the client
    // is not left waiting for it.
    if (!passes && message.find("id")) {
      message = cdp_refusal(message);
      passes = true;
    }
    if (passes) {
      for (auto& before : first) {
        if (!hand_to_client(std::move(before))) co_return false;
      }
      if (!hand_to_client(std::move(message))) co_return false;
    }
    if (released && !hand_to_client(std::move(*released))) co_return false;
    co_return true;
  }

  // One command; false ends the broker.
  asio::awaitable<bool> on_command(BrokerCommand command) {
    if (auto* attach = std::get_if<BrokerAttach>(&command)) {
      if (policy_) {
        auto reset = reset_chrome_targets(*devtools_, own_ids_, known_sessions_);
        if (!co_await std::move(reset)) co_return false;
      }
      pending_.clear();
      policy_.reset();
      policy_.emplace(std::move(attach->ehr_origin), attach->allowed_origins, attach->allow_navigation,
                      std::move(attach->client), attach->client_id, hash_);
      // Scope follows each tab's URL, so the broker needs Chrome's target events whether or not
      // the client asks for them.
      auto discovering = start_target_discovery(*devtools_, own_ids_);
      co_return co_await std::move(discovering);
    }
    if (auto* request = std::get_if<BrokerRequest>(&command)) {
      // A request of a client that was replaced or has left gets no answer.
      if (!policy_ || request->client_id != policy_->client_id) co_return true;
      JsonValue& body = request->request;
      std::string_view refusal = kCdpRefusalMessage;
      if (!check_cdp_request(*policy_, body, &refusal)) co_return hand_to_client(cdp_refusal(body, refusal));
      if (!pending_.record(policy_->client_id, body)) {
        broker_log()->warn("a DevTools request without a usable id, or too many pending requests");
        co_return false;
      }
      auto text = serialise(body);
      if (!text) co_return false;
      auto sent = devtools_->send_text(std::move(*text));
      co_return (co_await std::move(sent)).has_value();
    }
    const auto& detach = std::get<BrokerDetach>(command);
    if (!policy_ || detach.client_id != policy_->client_id) co_return true;
    policy_.reset();
    pending_.clear();
    auto reset = reset_chrome_targets(*devtools_, own_ids_, known_sessions_);
    co_return co_await std::move(reset);
  }

  asio::awaitable<void> run() {
    AbortOnExit drop{devtools_};
    auto ex = co_await asio::this_coro::executor;
    auto socket = devtools_;
    // Reads run in a task of their own, so a command never cuts a message half-way through.
    DevToolsReader reader = core::spawn_reader<core::WebSocketMessage, core::NetError>(
        ex, 1, [socket] { return socket->read(); });

    auto serving = serve_two(
        reader.items(), commands_, [this](auto item) { return on_chrome(std::move(item)); },
        [this](BrokerCommand command) { return on_command(std::move(command)); });
    co_await std::move(serving);

    auto closing = devtools_->close(std::nullopt);
    (void)co_await std::move(closing);
    // The client channel closes with the policy, which ends the client's relay reader too.
    policy_.reset();
  }

 private:
  void note_known_session(const JsonValue& message) {
    const JsonValue* method = message.find("method");
    if (!method || !method->is_string()) return;
    const JsonValue* params = message.find("params");
    const JsonValue* session = params && params->is_object() ? params->find("sessionId") : nullptr;
    if (!session || !session->is_string()) return;
    if (method->as_string() == "Target.attachedToTarget") known_sessions_.insert(session->as_string());
    if (method->as_string() == "Target.detachedFromTarget") known_sessions_.erase(session->as_string());
  }

  // The requests the policy asked the broker to make, under its own ids; their replies reach no client.
  asio::awaitable<bool> send_broker_requests() {
    std::vector<JsonValue> requests = std::move(policy_->broker_requests);
    policy_->broker_requests.clear();
    for (auto& request : requests) {
      request.set("id", own_ids_.next());
      auto text = serialise(request);
      if (!text) co_return false;
      auto sent = devtools_->send_text(std::move(*text));
      if (!(co_await std::move(sent))) co_return false;
    }
    co_return true;
  }

  bool hand_to_client(JsonValue value) {
    if (policy_->client.try_send(std::move(value))) return true;
    broker_log()->warn("the remote-debugging client fell behind or left; the broker ends");
    return false;
  }

  std::shared_ptr<core::WebSocketConnection> devtools_;
  core::Receiver<BrokerCommand> commands_;
  SeededHash hash_;
  std::optional<ClientPolicy> policy_;
  PendingCdpRequests pending_;
  StringSet known_sessions_;
  OwnIds own_ids_;
};

}  // namespace

core::WebSocketOptions devtools_websocket_options() {
  core::WebSocketOptions options;
  options.max_message_bytes = kMaxDevToolsMessageBytes;
  options.read_buffer_bytes = 262144;
  options.allow_plain_loopback = true;
  options.tcp_no_delay = true;
  return options;
}

asio::awaitable<void> run_chrome_broker(std::shared_ptr<core::WebSocketConnection> devtools,
                                        core::Receiver<BrokerCommand> commands) {
  Broker broker(std::move(devtools), std::move(commands));
  co_await broker.run();
}

ChromeBroker start_chrome_broker(core::Runtime& runtime,
                                 std::shared_ptr<core::WebSocketConnection> devtools) {
  auto [sender, receiver] = core::channel<BrokerCommand>(kBrokerCommandCapacity);
  auto task = runtime.spawn(run_chrome_broker(std::move(devtools), std::move(receiver)));
  return ChromeBroker{std::move(sender), std::move(task)};
}

asio::awaitable<bool> start_target_discovery(core::WebSocketConnection& devtools, OwnIds& ids) {
  JsonValue params = JsonValue::object();
  params.set("discover", true);
  JsonValue message = JsonValue::object();
  message.set("id", ids.next());
  message.set("method", "Target.setDiscoverTargets");
  message.set("params", std::move(params));
  auto text = serialise(message);
  if (!text) co_return false;
  auto sent = devtools.send_text(std::move(*text));
  co_return (co_await std::move(sent)).has_value();
}

asio::awaitable<bool> reset_chrome_targets(core::WebSocketConnection& devtools, OwnIds& ids,
                                           StringSet& known_sessions) {
  std::vector<JsonValue> messages;
  {
    JsonValue params = JsonValue::object();
    params.set("autoAttach", false);
    params.set("flatten", true);
    params.set("waitForDebuggerOnStart", false);
    JsonValue message = JsonValue::object();
    message.set("method", "Target.setAutoAttach");
    message.set("params", std::move(params));
    messages.push_back(std::move(message));
  }
  {
    JsonValue params = JsonValue::object();
    params.set("discover", false);
    JsonValue message = JsonValue::object();
    message.set("method", "Target.setDiscoverTargets");
    message.set("params", std::move(params));
    messages.push_back(std::move(message));
  }
  for (const auto& session : known_sessions) messages.push_back(detach_target_message(session));
  known_sessions.clear();

  for (auto& message : messages) {
    message.set("id", ids.next());
    auto text = serialise(message);
    if (!text) co_return false;
    auto sent = devtools.send_text(std::move(*text));
    if (!(co_await std::move(sent))) co_return false;
  }
  co_return true;
}

}  // namespace quorval::chrome
