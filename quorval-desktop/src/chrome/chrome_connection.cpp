#include "chrome/chrome_connection.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "chrome/serve_two.h"
#include "chrome_extension/extension_discovery.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/logging.h"
#include "core/relay_path.h"
#include "core/unicode.h"

namespace quorval::chrome {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

auto log() {
  return core::logger("quorval_desktop_lib::chrome::connection");
}

constexpr std::string_view kBrowserPathPrefix = "/devtools/browser/";

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

using RelayReader = core::FrameReader<core::WebSocketMessage, core::NetError>;

// Drops the relay when the reader goes, also when it is aborted and cannot send its close frame.
struct DropOnExit {
  std::shared_ptr<core::WebSocketConnection> socket;
  ~DropOnExit() { socket->abort(); }
};

bool is_readiness(const JsonValue& value) {
  const JsonValue* marker = value.find("quorval");
  return marker && marker->is_string() && marker->as_string() == "ready";
}

}  // namespace

std::expected<fs::path, std::string> read_devtools_active_port(const chrome_extension::EnvLookup& env) {
  auto roots = chrome_extension::chrome_profile_roots(env);
  if (!roots || roots->empty()) return std::unexpected(std::string(kChromeDirectoryUnavailable));
  for (const auto& root : *roots) {
    std::error_code ec;
    fs::path candidate = root.path / "DevToolsActivePort";
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return roots->front().path / "DevToolsActivePort";
}

std::expected<std::string, std::string> devtools_browser_url(std::string_view contents) {
  const auto invalid = std::unexpected(std::string(kInvalidChromeConnectionFile));
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (lines.size() < 2 && start <= contents.size()) {
    auto end = contents.find('\n', start);
    std::string_view line =
        contents.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(trim(line));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (lines.size() < 2) return invalid;

  std::string_view port_text = lines[0];
  if (port_text.starts_with('+')) port_text.remove_prefix(1);
  std::uint16_t port = 0;
  auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || ptr != port_text.data() + port_text.size() || port == 0)
    return invalid;

  std::string_view path = lines[1];
  if (path.size() < 18 || path.size() > 200 || !path.starts_with(kBrowserPathPrefix) ||
      path.find_first_of(" #?\\") != std::string_view::npos)
    return invalid;
  return "ws://127.0.0.1:" + std::to_string(port) + std::string(path);
}

std::expected<core::Url, std::string> check_chrome_relay_url(std::string_view text,
                                                             std::string_view service_domain) {
  auto url = core::Url::parse(text);
  if (!url) return std::unexpected(std::string(kInvalidConnectionAddress));
  const std::string& scheme = url->scheme();
  const std::string& host = url->host();
  const bool local = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
  const bool host_ok =
      url->has_host() &&
      ((scheme == "wss" && core::is_host_in_domain(host, service_domain)) || (scheme == "ws" && local));
  if (!host_ok || !core::has_no_user_query_or_fragment(*url) || !core::relay_session_segment(url->path()))
    return std::unexpected(std::string(kRelayNotAllowed));
  return std::move(*url);
}

bool parse_scope_origins(const std::vector<std::string>& origins) {
  for (const auto& origin : origins) {
    if (!core::is_canonical_web_origin(origin)) return true;
  }
  return false;
}

std::string remote_debugging_hint() {
  return std::string(kRemoteDebuggingHint);
}

std::optional<std::string> read_text_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !core::is_valid_utf8(text)) return std::nullopt;
  return text;
}

BrokerClient::BrokerClient(core::Sender<BrokerCommand> commands, core::TaskHandle<void> broker,
                           std::shared_ptr<std::atomic<bool>> broker_stopping, std::uint64_t client_id)
    : commands_(std::move(commands)),
      broker_(std::move(broker)),
      broker_stopping_(std::move(broker_stopping)),
      client_id_(client_id) {}

BrokerClient::BrokerClient(BrokerClient&& other) noexcept
    : commands_(std::exchange(other.commands_, std::nullopt)),
      broker_(std::move(other.broker_)),
      broker_stopping_(std::move(other.broker_stopping_)),
      client_id_(other.client_id_) {}

asio::awaitable<bool> BrokerClient::request(JsonValue request) {
  if (!commands_) co_return false;
  auto sending = commands_->send(BrokerRequest{client_id_, std::move(request)});
  co_return (co_await std::move(sending)).has_value();
}

void BrokerClient::release() {
  if (!commands_) return;
  // Without waiting: a full or closed channel drops the Detach, and the broker stops anyway.
  (void)commands_->try_send(BrokerDetach{client_id_});
  commands_.reset();
  // Marked before the abort lands, so a connect right after this never picks the dying broker.
  if (broker_stopping_) broker_stopping_->store(true);
  broker_.abort();
}

asio::awaitable<void> run_relay_reader(std::shared_ptr<core::WebSocketConnection> relay, BrokerClient client,
                                       core::Receiver<JsonValue> from_broker,
                                       core::OneshotSender<std::monostate> ready) {
  DropOnExit drop{relay};
  auto ex = co_await asio::this_coro::executor;
  RelayReader reader =
      core::spawn_reader<core::WebSocketMessage, core::NetError>(ex, 1, [relay] { return relay->read(); });
  std::optional<core::OneshotSender<std::monostate>> readiness(std::move(ready));

  auto serving = serve_two(
      reader.items(), from_broker,
      [&](auto item) -> asio::awaitable<bool> {
        // A read error, an oversized text, a binary or close frame, or the end of the stream.
        if (!item || item->kind != core::WebSocketMessageKind::text) co_return false;
        auto parsed = core::parse_json(item->data, {core::JsonKeys::sorted_last_wins, kMaxDevToolsJsonDepth});
        if (!parsed) {
          log()->warn("the relay sent a message that is not JSON; the session ends");
          co_return false;
        }
        if (is_readiness(*parsed)) {
          // Consumed: the service's control message is never a DevTools request.
          if (readiness) {
            readiness->send(std::monostate{});
            readiness.reset();
          }
          co_return true;
        }
        auto forwarding = client.request(std::move(*parsed));
        co_return co_await std::move(forwarding);
      },
      [&](JsonValue value) -> asio::awaitable<bool> {
        auto text = core::write_json(value);
        if (!text) co_return false;
        auto sending = relay->send_text(std::move(*text));
        co_return (co_await std::move(sending)).has_value();
      });
  co_await std::move(serving);

  client.release();
  auto closing = relay->close(std::uint16_t{1000});
  (void)co_await std::move(closing);
  log()->info("a remote-debugging session ended");
}

}  // namespace quorval::chrome
