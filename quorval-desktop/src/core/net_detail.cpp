#include "core/net_detail.h"

#include <unistd.h>

#include <quorval/loopback_owner_posix.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

namespace quorval::core::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::expected<Url, NetError> check_client_url(std::string_view text, std::string_view secure,
                                              std::string_view plain, bool allow_plain_loopback) {
  auto url = Url::parse(text);
  if (!url) return std::unexpected(NetError{NetErrorKind::invalid_url, "The address is not a valid URL."});
  if (url->scheme() == secure && url->host_kind() != UrlHostKind::none && !url->host().empty()) return *url;
  if (url->scheme() == plain && allow_plain_loopback && is_loopback_host(*url)) return *url;
  return std::unexpected(
      NetError{NetErrorKind::invalid_url,
               "The client does not connect to " + url->scheme() + " addresses on " + url->host() + "."});
}

namespace {
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
}  // namespace

std::expected<void, NetError> check_header_fields(const HttpHeaders& headers) {
  for (const auto& [name, value] : headers.fields) {
    bool ok = !name.empty();
    for (char c : name) ok = ok && is_token_char(c);
    for (char c : value) ok = ok && c != '\r' && c != '\n' && c != '\0';
    if (!ok) return std::unexpected(NetError{NetErrorKind::protocol, "A request header field is not valid."});
  }
  return {};
}

asio::awaitable<std::expected<tcp::resolver::results_type, NetError>> resolve_before(
    asio::strand<asio::any_io_executor> strand, const Url& url,
    std::chrono::steady_clock::time_point deadline) {
  std::string host = url.host();
  auto flags = tcp::resolver::flags{};
  if (url.host_kind() == UrlHostKind::ipv6) {
    host = host.substr(1, host.size() - 2);
    flags = tcp::resolver::numeric_host;
  } else if (url.host_kind() == UrlHostKind::ipv4) {
    flags = tcp::resolver::numeric_host;
  } else if (url.host() == "localhost") {
    host = "127.0.0.1";
    flags = tcp::resolver::numeric_host;
  }
  auto resolver = std::make_shared<tcp::resolver>(strand);
  auto timer = std::make_shared<asio::steady_timer>(strand, deadline);
  auto fired = std::make_shared<bool>(false);
  // Both handlers run on the strand, so the flag and the cancel cannot race the resolve's end.
  timer->async_wait([resolver, fired](boost::system::error_code ec) {
    if (!ec) {
      *fired = true;
      resolver->cancel();
    }
  });
  const std::string service = std::to_string(url.port_or_default());
  auto [ec, results] = co_await resolver->async_resolve(host, service, flags | tcp::resolver::numeric_service,
                                                        asio::as_tuple(asio::use_awaitable));
  timer->cancel();
  if (*fired) co_return std::unexpected(NetError{NetErrorKind::timeout, "The connection timed out."});
  if (ec || results.empty())
    co_return std::unexpected(
        NetError{NetErrorKind::resolve, "The host " + url.host() + " could not be resolved."});
  co_return results;
}

std::expected<void, NetError> check_loopback_peer(tcp::socket& socket, const Url& url) {
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec || !peer.address().is_loopback()) return {};
  if (loopback_owner::connected_to_own_listener(socket.native_handle())) return {};
  return std::unexpected(NetError{NetErrorKind::connect, "The service at " + host_field(url) +
                                                             " on this computer belongs to another user."});
}

std::string host_field(const Url& url) {
  std::string out = url.host();
  if (url.port()) out += ":" + std::to_string(*url.port());
  return out;
}

NetError transport_error(const boost::beast::error_code& ec, std::string_view what) {
  namespace beast = boost::beast;
  if (ec == beast::error::timeout) return {NetErrorKind::timeout, "The connection timed out."};
  if (ec == asio::error::operation_aborted) return {NetErrorKind::aborted, "The operation was cancelled."};
  if (ec == beast::http::error::end_of_stream || ec == asio::error::eof ||
      ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated ||
      ec == beast::websocket::error::closed || ec == beast::http::error::partial_message)
    return {NetErrorKind::closed, "The server closed the connection during the " + std::string(what) + "."};
  if (ec == beast::http::error::header_limit || ec == beast::http::error::body_limit ||
      ec == beast::websocket::error::message_too_big || ec == beast::websocket::error::buffer_overflow)
    return {NetErrorKind::too_large, "The server sent more than the size limit allows."};
  if (ec.category() == beast::http::make_error_code(beast::http::error::bad_version).category() ||
      ec.category() == beast::websocket::make_error_code(beast::websocket::error::bad_opcode).category())
    return {NetErrorKind::protocol, "The server broke the protocol during the " + std::string(what) + "."};
  if (ec.category() == asio::error::get_ssl_category() ||
      ec.category() == asio::ssl::error::get_stream_category())
    return {NetErrorKind::tls, "The TLS connection failed during the " + std::string(what) + "."};
  return {NetErrorKind::io, "The " + std::string(what) + " failed: " + ec.message() + "."};
}

}  // namespace quorval::core::detail
