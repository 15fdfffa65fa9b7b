#include "shell/page_socket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base64.h"
#include "core/json_writer.h"
#include "core/logging.h"
#include "core/tls.h"

namespace quorval::shell {
namespace asio = boost::asio;

namespace {

// A query key that names a credential, however it is spelt ("token", "Token", "tok%65n",
// "access_token", "api_key", "auth"): such a key is refused whatever its value.
bool names_a_credential(std::string_view raw) {
  auto hex = [](char h) -> int {
    if (h >= '0' && h <= '9') return h - '0';
    if (h >= 'a' && h <= 'f') return h - 'a' + 10;
    if (h >= 'A' && h <= 'F') return h - 'A' + 10;
    return -1;
  };
  std::string key;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%' && i + 2 < raw.size() && hex(raw[i + 1]) >= 0 && hex(raw[i + 2]) >= 0) {
      c = static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2]));
      i += 2;
    } else if (c == '+') {
      c = ' ';
    }
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    key += c;
  }
  if (key == "key" || key == "sig" || key == "signature") return true;
  for (std::string_view word : {"token", "secret", "passw", "bearer", "credential", "auth", "apikey", "api_key",
                                "api-key", "ticket", "session", "jwt"})
    if (key.find(word) != std::string::npos) return true;
  return false;
}

constexpr std::uint16_t kSocketAbnormalClose = 1006;
constexpr std::uint16_t kSocketNoStatus = 1005;
constexpr std::string_view kSocketGone = "The connection was closed by this computer.";
constexpr std::string_view kSocketNotOpen = "The connection is not open.";

std::string socket_json_text(const core::JsonValue& value) {
  auto written = core::write_json(value);
  return written ? std::move(*written) : std::string("null");
}

bool is_protocol_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

struct PageSockets::Link {
  Link(std::uint64_t id, std::string by, std::shared_ptr<Channel> channel)
      : sid(id), owner(std::move(by)), events(std::move(channel)) {}

  const std::uint64_t sid;
  const std::string owner;
  const std::shared_ptr<Channel> events;

  struct Out {
    enum class Kind { text, binary, close } kind;
    std::string data;
    std::optional<std::uint16_t> code;
  };

  std::mutex mutex;
  std::shared_ptr<core::WebSocketConnection> conn;  // guarded by mutex: set once the upgrade is in
  std::deque<Out> outbox;                           // guarded by mutex
  std::size_t queued = 0;                           // guarded by mutex: bytes in outbox
  bool writing = false;                             // guarded by mutex: a drain runs
  bool closing = false;                             // guarded by mutex: the page asked to close
  bool ended = false;                               // guarded by mutex: "closed" went to the page
  core::TaskHandle<void> task;                      // guarded by mutex
  core::TaskHandle<void> pinger;                    // guarded by mutex

  // Tells the page, once, that the link is over.
  void end(std::uint16_t code, std::string reason, std::optional<std::string> error) {
    {
      std::lock_guard lock(mutex);
      if (ended) return;
      ended = true;
      outbox.clear();
      queued = 0;
    }
    core::JsonValue m = core::JsonValue::object();
    m.set("kind", core::JsonValue("closed"));
    m.set("code", core::JsonValue(static_cast<std::uint64_t>(code)));
    m.set("reason", core::JsonValue(std::move(reason)));
    if (error) m.set("error", core::JsonValue(std::move(*error)));
    (void)events->send(m);
  }

  std::shared_ptr<core::WebSocketConnection> connection() {
    std::lock_guard lock(mutex);
    return conn;
  }
};

std::expected<PageSocketRequest, std::string> read_page_socket_request(const core::JsonValue& args) {
  PageSocketRequest out;
  const auto* url = args.find("url");
  if (url == nullptr || !url->is_string() || url->as_string().empty())
    return std::unexpected("The connection has no address.");
  out.connect.url = url->as_string();
  // The credential never rides in the address (a listener or a log that sees the request line would
  // have it): the old query form is refused, so a page that still used it fails where it is seen.
  if (out.connect.url.find('#') != std::string::npos)
    return std::unexpected("The connection's address is not valid.");
  if (auto q = out.connect.url.find('?'); q != std::string::npos) {
    std::string_view query = std::string_view(out.connect.url).substr(q + 1);
    while (!query.empty()) {
      auto amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      if (names_a_credential(pair.substr(0, pair.find('='))))
        return std::unexpected(
            "The connection's address carries a credential; it goes in its authorization.");
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  if (const auto* protocols = args.find("protocols"); protocols != nullptr && !protocols->is_null()) {
    if (!protocols->is_array()) return std::unexpected("The connection's protocols are not a list of names.");
    std::string joined;
    for (const auto& p : protocols->as_array()) {
      if (!p.is_string() || p.as_string().empty())
        return std::unexpected("The connection's protocols are not a list of names.");
      for (char c : p.as_string())
        if (!is_protocol_char(c))
          return std::unexpected("The connection's protocols are not a list of names.");
      if (!joined.empty()) joined += ", ";
      joined += p.as_string();
    }
    if (!joined.empty()) out.connect.headers.add("Sec-WebSocket-Protocol", joined);
  }
  if (const auto* auth = args.find("authorization"); auth != nullptr && !auth->is_null()) {
    if (!auth->is_string() || auth->as_string().empty())
      return std::unexpected("The connection's authorization is not valid.");
    for (char c : auth->as_string())
      if (c == '\r' || c == '\n' || c == '\0')
        return std::unexpected("The connection's authorization is not valid.");
    out.connect.headers.add("Authorization", auth->as_string());
  }
  return out;
}

PageSockets::PageSockets(core::Runtime& runtime, std::shared_ptr<asio::ssl::context> tls,
                         PageSocketOptions options)
    : runtime_(runtime), tls_(std::move(tls)), options_(std::move(options)) {}

std::expected<std::shared_ptr<PageSockets>, std::string> PageSockets::create(core::Runtime& runtime,
                                                                             PageSocketOptions options) {
  auto tls = core::make_tls_client_context(core::TlsOptions{});
  if (!tls) return std::unexpected(tls.error().message);
  return std::make_shared<PageSockets>(runtime, std::move(*tls), std::move(options));
}

void PageSockets::connect(const core::JsonValue& args, std::string owner, std::shared_ptr<Channel> events,
                          std::shared_ptr<InvokeReply> reply) {
  auto request = read_page_socket_request(args);
  if (!request) return reply->reject_text(request.error());
  if (!events) return reply->reject_text("The connection names no channel for what arrives.");
  request->connect.timeout = options_.connect_timeout;
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mutex_);
    if (links_.size() >= options_.max_links)
      return reply->reject_text("The page has too many connections open.");
    link = std::make_shared<Link>(next_sid_++, std::move(owner), std::move(events));
    links_.emplace(link->sid, link);
  }
  auto task = runtime_.spawn(run(shared_from_this(), link, std::move(request->connect), std::move(reply)));
  std::lock_guard lock(link->mutex);
  if (link->closing) task.abort();
  link->task = std::move(task);
}

asio::awaitable<void> PageSockets::run(std::shared_ptr<PageSockets> self, std::shared_ptr<Link> link,
                                       core::WebSocketConnectRequest request,
                                       std::shared_ptr<InvokeReply> reply) {
  // Whatever way this ends (an abort included), the call is answered and the page hears the end.
  struct Ending {
    std::shared_ptr<PageSockets> self;
    std::shared_ptr<Link> link;
    std::shared_ptr<InvokeReply> reply;
    ~Ending() {
      reply->reject_text(kSocketGone);  // ignored once the call was answered
      if (auto conn = link->connection()) conn->abort();
      link->end(kSocketAbnormalClose, {}, std::string(kSocketGone));
      core::TaskHandle<void> pinger;
      {
        std::lock_guard lock(link->mutex);
        pinger = std::move(link->pinger);
      }
      pinger.abort();
      self->forget(link->sid);
    }
  } ending{self, link, reply};

  auto executor = co_await asio::this_coro::executor;
  auto opened =
      co_await core::connect_websocket(executor, self->tls_, std::move(request), self->options_.socket);
  if (!opened) {
    // The sentence names the host and port only, never the address's path or the credential.
    static auto logger = core::logger("quorval_desktop_lib::shell::page_socket");
    logger->warn("a page's socket was not opened: {}", opened.error().error.message);
    // Refused before anything was sent (another user's listener among the reasons): the sentence is
    // the call's answer, and the page's socket ends with it.
    link->end(kSocketAbnormalClose, {}, opened.error().error.message);
    reply->reject_text(opened.error().error.message);
    co_return;
  }
  auto conn = std::move(*opened);
  {
    std::lock_guard lock(link->mutex);
    link->conn = conn;
    link->pinger = self->runtime_.spawn(keep_alive(self, link));
  }
  core::JsonValue answer = core::JsonValue::object();
  answer.set("sid", core::JsonValue(link->sid));
  reply->resolve(socket_json_text(answer));

  for (;;) {
    auto message = co_await conn->read();
    if (!message) {
      link->end(kSocketAbnormalClose, {}, message.error().message);
      co_return;
    }
    if (message->kind == core::WebSocketMessageKind::close) {
      link->end(message->close_code.value_or(kSocketNoStatus), std::move(message->close_reason),
                std::nullopt);
      co_return;
    }
    core::JsonValue m = core::JsonValue::object();
    m.set("kind", core::JsonValue("message"));
    if (message->kind == core::WebSocketMessageKind::text)
      m.set("text", core::JsonValue(std::move(message->data)));
    else
      m.set("binary", core::JsonValue(core::base64_encode(message->data)));
    if (auto sent = link->events->send(m); !sent) co_return;  // the page that asked is gone
  }
}

asio::awaitable<void> PageSockets::keep_alive(std::shared_ptr<PageSockets> self, std::shared_ptr<Link> link) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(self->options_.ping_interval);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto conn = link->connection();
    if (!conn) co_return;
    if (std::chrono::steady_clock::now() - conn->last_received() > self->options_.silence_limit) {
      link->end(kSocketAbnormalClose, {}, "The service stopped answering.");
      conn->abort();
      co_return;
    }
    if (auto pinged = co_await conn->ping(); !pinged) co_return;  // the reader hears the failure
  }
}

asio::awaitable<void> PageSockets::drain(std::shared_ptr<PageSockets> self, std::shared_ptr<Link> link) {
  (void)self;
  for (;;) {
    Link::Out out;
    std::shared_ptr<core::WebSocketConnection> conn;
    {
      std::lock_guard lock(link->mutex);
      if (link->outbox.empty() || link->ended || !link->conn) {
        link->writing = false;
        co_return;
      }
      out = std::move(link->outbox.front());
      link->outbox.pop_front();
      link->queued -= out.data.size();
      conn = link->conn;
    }
    std::expected<void, core::NetError> done;
    switch (out.kind) {
      case Link::Out::Kind::text:
        done = co_await conn->send_text(std::move(out.data));
        break;
      case Link::Out::Kind::binary:
        done = co_await conn->send_binary(std::move(out.data));
        break;
      case Link::Out::Kind::close:
        done = co_await conn->close(out.code, std::move(out.data));
        break;
    }
    if (!done) {
      // The reader hears the link fail and tells the page.
      conn->abort();
      std::lock_guard lock(link->mutex);
      link->writing = false;
      co_return;
    }
  }
}

std::shared_ptr<PageSockets::Link> PageSockets::find(const core::JsonValue& args) {
  const auto* sid = args.find("sid");
  if (sid == nullptr || !sid->is_integer() || sid->is_negative_integer()) return nullptr;
  std::lock_guard lock(mutex_);
  auto it = links_.find(sid->as_unsigned_integer());
  return it == links_.end() ? nullptr : it->second;
}

void PageSockets::send(const core::JsonValue& args, std::shared_ptr<InvokeReply> reply) {
  auto link = find(args);
  if (!link) return reply->reject_text(kSocketNotOpen);
  Link::Out out;
  if (const auto* text = args.find("text"); text != nullptr && text->is_string()) {
    out = {Link::Out::Kind::text, text->as_string(), std::nullopt};
  } else if (const auto* binary = args.find("binary"); binary != nullptr && binary->is_string()) {
    auto bytes = core::base64_decode(binary->as_string());
    if (!bytes) return reply->reject_text("The message is not base64 text.");
    out = {Link::Out::Kind::binary, std::string(bytes->begin(), bytes->end()), std::nullopt};
  } else {
    return reply->reject_text("The message has neither text nor binary data.");
  }
  bool start = false;
  bool overfull = false;
  std::shared_ptr<core::WebSocketConnection> conn;
  {
    std::lock_guard lock(link->mutex);
    if (link->ended || link->closing || !link->conn) return reply->reject_text(kSocketNotOpen);
    if (link->queued + out.data.size() > options_.max_queued_bytes) {
      overfull = true;
      conn = link->conn;
    } else {
      link->queued += out.data.size();
      link->outbox.push_back(std::move(out));
      start = !link->writing;
      link->writing = link->writing || start;
    }
  }
  if (overfull) {
    constexpr std::string_view kOverfull = "The service stopped taking what this page sent.";
    link->end(kSocketAbnormalClose, {}, std::string(kOverfull));
    conn->abort();
    return reply->reject_text(kOverfull);
  }
  if (start) runtime_.spawn(drain(shared_from_this(), link));
  reply->resolve("null");
}

void PageSockets::close(const core::JsonValue& args, std::shared_ptr<InvokeReply> reply) {
  auto link = find(args);
  if (!link) return reply->resolve("null");  // over already
  std::optional<std::uint16_t> code;
  if (const auto* c = args.find("code"); c != nullptr && c->is_integer() && !c->is_negative_integer()) {
    auto v = c->as_unsigned_integer();
    // The codes a page may send (as a browser's close() allows): 1000 and 3000 to 4999.
    if (v != 1000 && (v < 3000 || v > 4999))
      return reply->reject_text("The close code is not one a page may send.");
    code = static_cast<std::uint16_t>(v);
  }
  std::string reason;
  if (const auto* r = args.find("reason"); r != nullptr && r->is_string()) reason = r->as_string();
  if (reason.size() > 123) return reply->reject_text("The close reason is longer than 123 bytes.");
  bool start = false;
  {
    std::lock_guard lock(link->mutex);
    if (link->closing || link->ended) return reply->resolve("null");
    link->closing = true;
    if (!link->conn) {
      // Still connecting: nothing was sent, so nothing needs a closing handshake.
      link->task.abort();
    } else {
      link->outbox.push_back({Link::Out::Kind::close, std::move(reason), code});
      start = !link->writing;
      link->writing = true;
    }
  }
  if (start) runtime_.spawn(drain(shared_from_this(), link));
  reply->resolve("null");
}

void PageSockets::close_all() {
  close_matching(nullptr);
}

void PageSockets::close_owned_by(const std::string& owner) {
  close_matching(&owner);
}

void PageSockets::close_matching(const std::string* owner) {
  std::map<std::uint64_t, std::shared_ptr<Link>> links;
  {
    std::lock_guard lock(mutex_);
    links = links_;
  }
  for (auto& [sid, link] : links) {
    if (owner != nullptr && link->owner != *owner) continue;
    std::lock_guard lock(link->mutex);
    link->closing = true;
    if (link->conn) link->conn->abort();
    link->task.abort();
  }
}

std::size_t PageSockets::open_links() const {
  std::lock_guard lock(mutex_);
  return links_.size();
}

void PageSockets::forget(std::uint64_t sid) {
  std::shared_ptr<Link> link;
  std::lock_guard lock(mutex_);
  if (auto it = links_.find(sid); it != links_.end()) {
    link = std::move(it->second);
    links_.erase(it);
  }
}

}  // namespace quorval::shell
