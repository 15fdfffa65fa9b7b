#pragma once

// The OAuth loopback sign-in: the desktop half of an authorization-code flow with a loopback
// redirect and PKCE. `oauth_start` opens a listener on 127.0.0.1; one wait serves the browser's
// redirect to it with a small page and hands its parameters to the web interface; `oauth_exchange`
// trades the code for an access token. No code, state, verifier or token is kept beyond its call,
// and nothing is logged.
//
// The port is open to every local user and to every page in the user's browser, so the wait takes
// only what the sign-in itself sends: a connection from another user's socket is closed unread; a
// request that is not a GET of the redirect path with the state the caller expects is answered and
// ignored; one deadline covers the whole wait. The wait can start the browser itself on an address
// of the listener's own that forwards it to the consent page, so that the consent page's address
// (its state and PKCE challenge) is on no command line that others can read.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "app/oauth_state.h"
#include "core/clock.h"
#include "core/command_result.h"
#include "core/http_client.h"
#include "core/json_record.h"
#include "shell/app.h"

namespace quorval::app::oauth {

inline constexpr std::string_view kNotStarted = "oauth_start was not called";
inline constexpr std::string_view kCancelled = "sign-in was cancelled";
inline constexpr std::string_view kTimedOut = "sign-in timed out — try again";
inline constexpr std::string_view kNoCode = "no authorization code in redirect";
inline constexpr std::string_view kNoState = "no state in redirect";
inline constexpr std::string_view kExchangeFailed = "token exchange failed";
inline constexpr std::string_view kBadConsentAddress = "the consent page's address is not an https address";
inline constexpr std::size_t kMaxRequestBytes = 8192;
// The path of the redirect address the web interface gives the provider ("http://127.0.0.1:PORT").
inline constexpr std::string_view kRedirectPath = "/";
// The listener's own address that the browser is started on; answered with a redirect to the
// consent page.
inline constexpr std::string_view kLaunchPath = "/sign-in";

// What the redirect request carried. Absent and empty differ.
struct RedirectParams {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;
  std::optional<std::string> error_description;
  friend bool operator==(const RedirectParams&, const RedirectParams&) = default;
};

// The answer of oauth_wait_redirect.
struct OauthRedirect {
  std::string code;
  std::string state;
};
inline auto describe_json(std::type_identity<OauthRedirect>) {
  return core::json_record<OauthRedirect>("OauthRedirect", core::required_field("code", &OauthRedirect::code),
                                          core::required_field("state", &OauthRedirect::state));
}

// ---- the commands ----

// Opens the loopback listener for a sign-in with `purpose`; its port, or an error sentence.
std::expected<std::uint16_t, std::string> start(OauthState& state, std::optional<std::string> purpose);
// Sets the cancel flag; the waits end on it. Touches nothing else.
void cancel(OauthState& state);

// Wait for the browser's redirect on the runtime's blocking pool: the authorization code, or the
// redirect's code and state. `expected_state` is the state the consent page was given: only a
// redirect that carries it ends the wait. With `consent_url` (https) the wait starts the user's
// browser on the listener's launch address, which forwards it there.
boost::asio::awaitable<core::CommandResult> oauth_wait(shell::AppHandle app, OauthState& state,
                                                       std::string expected_state,
                                                       std::optional<std::string> consent_url);
boost::asio::awaitable<core::CommandResult> oauth_wait_redirect(shell::AppHandle app, OauthState& state,
                                                                std::string expected_state,
                                                                std::optional<std::string> consent_url);

// The code for an access token at the program's token end point.
boost::asio::awaitable<core::CommandResult> oauth_exchange(std::string code, std::string code_verifier,
                                                           std::string redirect_uri, std::string client_id,
                                                           std::optional<std::string> client_secret);

// ---- the steps ----

struct TakenListener {
  LoopbackListener listener;
  std::shared_ptr<const std::atomic<bool>> cancel;
};
// Takes the listener out of its slot with a reference to the cancel flag.
std::expected<TakenListener, std::string> take_oauth_listener(OauthState& state);

// Which page answers the redirect: the prepared purpose page when a code came (oauth_wait), or the
// redirect page when a code and a state and no error came (oauth_wait_redirect); else the cancelled
// page.
enum class PageRule { purpose, redirect };

// Ends the wait (and its loop) early; set when the task that awaits the wait goes away.
using AbandonFlag = std::shared_ptr<const std::atomic<bool>>;

// What one wait takes as the redirect, and where its launch address sends the browser.
struct Expected {
  std::string state;
  std::optional<std::string> consent_url;  // checked (https, serialised) before the wait starts
};

// What a request is to the wait: the redirect (a GET of the redirect path whose state is the
// expected one; its parameters), the browser's launch (a GET of the launch path while a consent
// address is set), or anything else.
enum class RequestKind { redirect, launch, other };
struct ClassifiedRequest {
  RequestKind kind = RequestKind::other;
  RedirectParams params;
};
ClassifiedRequest classify_request(std::string_view request, const Expected& expected);

// The consent address as the launch answer sends it: an https address with a domain and without
// credentials, serialised (so it has no spaces or line breaks); else "the consent page's address is
// not an https address".
std::expected<std::string, std::string> checked_consent_url(std::string_view url);

// The blocking loop: accepts connections and reads several at once. A connection whose socket
// belongs to another user is closed unread; one that has not sent its request line within the read
// bound is closed; a request that is not the redirect is answered (the launch with its forward,
// anything else "not found") and the wait goes on; the redirect is answered with its page and ends
// the wait. Ends with "sign-in was cancelled" on the flag, "sign-in timed out — try again" past the
// deadline (on `clock`, whatever is connected), or the system's text of a failed accept or poll.
// Closes the listener and every connection whatever the ending.
std::expected<RedirectParams, std::string> wait_for_redirect(LoopbackListener listener,
                                                             std::shared_ptr<const std::atomic<bool>> cancel,
                                                             core::Clock& clock, const WaitOptions& options,
                                                             PageRule rule, std::string purpose_page,
                                                             Expected expected, AbandonFlag abandoned = nullptr);

RedirectParams parse_redirect_query(std::string_view request);
// "%XX" decoded; the value unchanged when the result is not UTF-8.
std::string percent_decode(std::string_view value);

// The result page's template, with the placeholders "%%TITLE%%", "%%HEADING%%" and "%%MESSAGE%%".
std::string_view result_page_template();
// The result page with its three placeholders filled, as given.
std::string render_result_page(std::string_view title, std::string_view heading, std::string_view message);
// The page for `oauth_wait`'s purpose: the Drive page for exactly "drive", else the sign-in page.
std::string purpose_page(const std::optional<std::string>& purpose);
std::string redirect_page();
std::string_view cancelled_page();
// The HTTP answer that carries a page.
std::string page_response(std::string_view page);

// ---- the token exchange ----

struct ExchangeOptions {
  std::string token_endpoint;  // the settings' oauth_token_endpoint
  core::HttpClientOptions http;
  std::chrono::milliseconds timeout{60000};
};
// The shipped program's exchange: the built-in end point, the system's trust store.
ExchangeOptions product_exchange_options();

struct TokenRequest {
  std::string code;
  std::string code_verifier;
  std::string redirect_uri;
  std::string client_id;
  // A desktop program is a public client: PKCE alone proves the request, so the page sends no
  // secret and the form carries none. One given by a caller is sent as it is.
  std::optional<std::string> client_secret;
};

// The access token, or the provider's error_description or error text, "token exchange failed", or
// the HTTP client's text of a failed request or of a reply that is not JSON.
boost::asio::awaitable<std::expected<std::string, std::string>> exchange_code(ExchangeOptions options,
                                                                              TokenRequest request);

// The form body of a token request, application/x-www-form-urlencoded.
std::string token_form(const TokenRequest& request);

}  // namespace quorval::app::oauth
