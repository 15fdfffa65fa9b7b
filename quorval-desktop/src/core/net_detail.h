#pragma once

// Pieces shared by the HTTP and WebSocket clients; not for use outside src/core.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>

#include "core/http_client.h"
#include "core/net_error.h"
#include "core/url.h"

namespace quorval::core::detail {

// Checks that `url` may be reached: the secure scheme always, the plain one only to loopback hosts
// when allowed. The message names the scheme and host, never the rest of the address.
std::expected<Url, NetError> check_client_url(std::string_view text, std::string_view secure,
                                              std::string_view plain, bool allow_plain_loopback);

// Refuses header names and values that would break the request framing (CR, LF, NUL; empty or
// non-token names).
std::expected<void, NetError> check_header_fields(const HttpHeaders& headers);

// Resolves the URL's host before `deadline`; addresses resolve without asking DNS, and "localhost"
// is 127.0.0.1 alone (a resolver may give [::1] first, where another user can listen on the port).
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::resolver::results_type, NetError>> resolve_before(
    boost::asio::strand<boost::asio::any_io_executor> strand, const Url& url,
    std::chrono::steady_clock::time_point deadline);

// For a connection to an address of this computer: refused when the kernel names the listener's
// owner and that is another user (root counts as the system's); requests carry the session's token.
std::expected<void, NetError> check_loopback_peer(boost::asio::ip::tcp::socket& socket, const Url& url);

// The Host field for the URL: host and a non-default port.
std::string host_field(const Url& url);

// Maps a transport failure to a NetError; `what` names the step ("connect", "TLS handshake"…).
NetError transport_error(const boost::beast::error_code& ec, std::string_view what);

}  // namespace quorval::core::detail
