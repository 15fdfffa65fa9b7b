#include "app/oauth.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include <quorval/socket_owner.hpp>

#include "config/settings.h"
#include "core/json_reader.h"
#include "core/runtime.h"
#include "core/unicode.h"
#include "core/url.h"

namespace quorval::app::oauth {
namespace {

namespace asio = boost::asio;

std::string system_text(int error) {
  return std::system_category().message(error);
}

// One accepted connection; closed when destroyed.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool flag_set(const std::shared_ptr<const std::atomic<bool>>& flag) {
  return flag && flag->load();
}

// Writes the whole answer within the write bound; failures are ignored. Then ends the connection
// without a reset, so the browser gets the page even when part of its request was left unread.
void answer_and_close(int fd, std::string_view bytes, const WaitOptions& options) {
  // Accepted non-blocking for the reads; the answer is written blocking, within its bound.
  if (int flags = ::fcntl(fd, F_GETFL, 0); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(options.write_bound.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((options.write_bound.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  for (int i = 0; i < 16 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
}

// The forward from the launch address to the consent page; never kept by the browser.
std::string launch_response(std::string_view consent_url) {
  std::string out = "HTTP/1.1 302 Found\r\nLocation: ";
  out += consent_url;
  out += "\r\nCache-Control: no-store\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  return out;
}

// Whatever is not the sign-in's own request (a favicon, a stale tab, another page's probe).
std::string_view ignored_response() {
  return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// Equal texts, compared in a time that does not depend on where they first differ.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

void form_encode(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '*') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
}

// Marks a wait as abandoned when the task that awaits it ends, however it ends (the runtime's
// shutdown aborts it), so the blocking loop does not hold the blocking pool until its deadline.
struct AbandonOnExit {
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
  ~AbandonOnExit() { flag->store(true); }
};

asio::awaitable<std::expected<RedirectParams, std::string>> run_wait(const shell::AppHandle& app,
                                                                     TakenListener taken,
                                                                     const WaitOptions& options,
                                                                     PageRule rule, std::string page,
                                                                     std::string expected_state,
                                                                     std::optional<std::string> consent_url) {
  Expected expected{std::move(expected_state), std::nullopt};
  if (consent_url) {
    auto checked = checked_consent_url(*consent_url);
    if (!checked) co_return std::unexpected(checked.error());
    auto port = taken.listener.local_port();
    if (!port) co_return std::unexpected(port.error());
    // The browser is started on the listener's own address, so the consent address (its state and
    // challenge) is on no command line. Its request waits in the listener's queue for the loop.
    expected.consent_url = std::move(*checked);
    auto opened = app->open_url("http://127.0.0.1:" + std::to_string(*port) + std::string(kLaunchPath));
    if (!opened) co_return std::unexpected(opened.error());
  }
  AbandonOnExit abandon;
  auto clock = app->runtime().shared_clock();
  auto job = core::run_blocking(app->runtime().blocking(),
                                [listener = std::make_shared<LoopbackListener>(std::move(taken.listener)),
                                 cancel = std::move(taken.cancel), clock, options, rule,
                                 page = std::move(page), expected = std::move(expected),
                                 abandoned = AbandonFlag(abandon.flag)]() mutable {
                                  return wait_for_redirect(std::move(*listener), cancel, *clock, options,
                                                           rule, std::move(page), std::move(expected),
                                                           abandoned);
                                });
  auto finished = co_await std::move(job);
  if (!finished) co_return std::unexpected(finished.error().message);
  co_return std::move(*finished);
}

}  // namespace

// ---- the listener ----

std::expected<LoopbackListener, std::string> LoopbackListener::open() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(system_text(errno));
  LoopbackListener listener(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(system_text(errno));
  }
  if (::listen(fd, SOMAXCONN) != 0) return std::unexpected(system_text(errno));
  return listener;
}

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> LoopbackListener::set_non_blocking() {
  int flags = ::fcntl(fd_, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(system_text(errno));
  return {};
}

std::expected<std::uint16_t, std::string> LoopbackListener::local_port() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(system_text(errno));
  }
  return ntohs(address.sin_port);
}

// ---- start, cancel, take ----

std::expected<std::uint16_t, std::string> start(OauthState& state, std::optional<std::string> purpose) {
  auto listener = LoopbackListener::open();
  if (!listener) return std::unexpected(listener.error());
  {
    auto slot = state.purpose.lock();
    if (!slot) return std::unexpected(slot.error());
    **slot = std::move(purpose);
  }
  if (auto r = listener->set_non_blocking(); !r) return std::unexpected(r.error());
  auto port = listener->local_port();
  if (!port) return std::unexpected(port.error());
  {
    auto slot = state.listener.lock();
    if (!slot) return std::unexpected(slot.error());
    // An older listener still stored is closed here: only the newest port is served.
    **slot = std::move(*listener);
  }
  state.cancel.store(false);
  return *port;
}

void cancel(OauthState& state) {
  state.cancel.store(true);
}

std::expected<TakenListener, std::string> take_oauth_listener(OauthState& state) {
  auto slot = state.listener.lock();
  if (!slot) return std::unexpected(slot.error());
  if (!**slot) return std::unexpected(std::string(kNotStarted));
  TakenListener taken{std::move(***slot), state.cancel.share()};
  (*slot)->reset();
  return taken;
}

// ---- the wait ----

std::expected<RedirectParams, std::string> wait_for_redirect(LoopbackListener listener,
                                                             std::shared_ptr<const std::atomic<bool>> cancel,
                                                             core::Clock& clock, const WaitOptions& options,
                                                             PageRule rule, std::string purpose_page_text,
                                                             Expected expected, AbandonFlag abandoned) {
  struct Pending {
    std::unique_ptr<Connection> connection;
    core::MonoTime idle_until;
    std::string bytes;
  };
  const auto deadline = clock.now() + options.deadline;
  const auto max_connections = std::max<std::size_t>(options.max_connections, 1);
  const uid_t us = ::geteuid();
  std::deque<Pending> pending;
  for (;;) {
    if (flag_set(cancel) || flag_set(abandoned)) return std::unexpected(std::string(kCancelled));
    const auto now = clock.now();
    if (now > deadline) return std::unexpected(std::string(kTimedOut));
    std::erase_if(pending, [&](const Pending& p) { return now > p.idle_until; });

    std::vector<pollfd> fds{{listener.fd(), POLLIN, 0}};
    for (const auto& p : pending) fds.push_back({p.connection->fd(), POLLIN, 0});
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(options.poll_interval.count()));
    if (ready < 0 && errno != EINTR) return std::unexpected(system_text(errno));
    if (ready <= 0) continue;

    // Requests first, so that a connection closed below to make room is never one that has spoken.
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      auto& p = pending[i - 1];
      char buffer[4096];
      const std::size_t room = kMaxRequestBytes - p.bytes.size();
      ssize_t n = ::recv(p.connection->fd(), buffer, std::min(room, sizeof buffer), MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n > 0) p.bytes.append(buffer, static_cast<std::size_t>(n));
      const bool ended = n <= 0;
      const bool has_line = p.bytes.find('\n') != std::string::npos;
      if (!ended && !has_line && p.bytes.size() < kMaxRequestBytes) continue;
      // Closed, failed or full: what came is the whole request; nothing at all is a pre-connection.
      if (p.bytes.empty()) {
        p.connection.reset();
        continue;
      }
      auto request = classify_request(core::to_utf8_lossy(p.bytes), expected);
      const int fd = p.connection->fd();
      if (request.kind == RequestKind::launch) {
        answer_and_close(fd, launch_response(*expected.consent_url), options);
      } else if (request.kind == RequestKind::other) {
        answer_and_close(fd, ignored_response(), options);
      } else {
        const auto& params = request.params;
        std::string page;
        if (rule == PageRule::purpose) {
          page = params.code ? purpose_page_text : std::string(cancelled_page());
        } else {
          page = (!params.error && params.code && params.state) ? redirect_page() : std::string(cancelled_page());
        }
        answer_and_close(fd, page_response(page), options);
        return std::move(request.params);
      }
      p.connection.reset();
    }
    std::erase_if(pending, [](const Pending& p) { return !p.connection; });

    if (fds[0].revents == 0) continue;
    // A bounded number per pass, so that a flood of connections never keeps the loop from the
    // cancel flag and the deadline.
    for (std::size_t taken = 0; taken < 64; ++taken) {
      int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK) break;
        // A connection that was reset before it was taken is not the browser's answer.
        if (e == EINTR || e == ECONNABORTED) continue;
        return std::unexpected(system_text(e));
      }
      auto connection = std::make_unique<Connection>(fd);
      // Another user's socket gets nothing, not even an answer; one the kernel cannot place neither.
      if (socket_owner::peer_socket_owner(fd) != us) continue;
      if (pending.size() >= max_connections) pending.pop_front();
      pending.push_back(Pending{std::move(connection), clock.now() + options.read_bound, {}});
    }
  }
}

asio::awaitable<core::CommandResult> oauth_wait(shell::AppHandle app, OauthState& state,
                                                std::string expected_state,
                                                std::optional<std::string> consent_url) {
  auto taken = take_oauth_listener(state);
  if (!taken) co_return std::unexpected(taken.error());
  std::optional<std::string> purpose;
  {
    auto slot = state.purpose.lock();
    // The taken listener closes as it goes out of scope.
    if (!slot) co_return std::unexpected(slot.error());
    purpose = std::exchange(**slot, std::nullopt);
  }
  auto page = purpose_page(purpose);
  auto wait = run_wait(app, std::move(*taken), state.wait_options, PageRule::purpose, std::move(page),
                       std::move(expected_state), std::move(consent_url));
  auto params = co_await std::move(wait);
  if (!params) co_return std::unexpected(params.error());
  if (params->code) co_return core::command_value(core::JsonValue(*params->code));
  if (params->error) co_return std::unexpected("google returned: " + *params->error);
  co_return std::unexpected(std::string(kNoCode));
}

asio::awaitable<core::CommandResult> oauth_wait_redirect(shell::AppHandle app, OauthState& state,
                                                         std::string expected_state,
                                                         std::optional<std::string> consent_url) {
  auto taken = take_oauth_listener(state);
  if (!taken) co_return std::unexpected(taken.error());
  auto wait = run_wait(app, std::move(*taken), state.wait_options, PageRule::redirect, {},
                       std::move(expected_state), std::move(consent_url));
  auto params = co_await std::move(wait);
  if (!params) co_return std::unexpected(params.error());
  if (params->error) {
    std::string text = "the provider returned " + *params->error;
    if (params->error_description && !params->error_description->empty()) {
      text += ": " + *params->error_description;
    }
    co_return std::unexpected(std::move(text));
  }
  if (!params->code) co_return std::unexpected(std::string(kNoCode));
  if (!params->state) co_return std::unexpected(std::string(kNoState));
  co_return core::command_value(OauthRedirect{std::move(*params->code), std::move(*params->state)});
}

// ---- the redirect's query ----

ClassifiedRequest classify_request(std::string_view request, const Expected& expected) {
  ClassifiedRequest out;
  auto line = request.substr(0, request.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto space = line.find(' ');
  if (space == std::string_view::npos || line.substr(0, space) != "GET") return out;
  auto target = line.substr(space + 1);
  target = target.substr(0, target.find(' '));
  const auto path = target.substr(0, target.find('?'));
  if (path == kLaunchPath && path.size() == target.size() && expected.consent_url) {
    out.kind = RequestKind::launch;
    return out;
  }
  if (path != kRedirectPath) return out;
  out.params = parse_redirect_query(request);
  // Without the expected state it is not this sign-in's redirect: another page, a stale tab, a guess.
  if (expected.state.empty() || !out.params.state || !same_secret(*out.params.state, expected.state)) {
    out.params = {};
    return out;
  }
  out.kind = RequestKind::redirect;
  return out;
}

std::expected<std::string, std::string> checked_consent_url(std::string_view url) {
  auto parsed = core::Url::parse(url);
  if (!parsed || parsed->scheme() != "https" || parsed->host_kind() != core::UrlHostKind::domain ||
      !parsed->username().empty() || !parsed->password().empty()) {
    return std::unexpected(std::string(kBadConsentAddress));
  }
  auto href = parsed->href();
  // The serialisation has no spaces or controls; checked anyway, as it goes into a header line.
  if (std::ranges::any_of(href, [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return std::unexpected(std::string(kBadConsentAddress));
  }
  return href;
}

RedirectParams parse_redirect_query(std::string_view request) {
  auto line = request.substr(0, request.find('\n'));
  if (line.ends_with('\r') && request.find('\n') != std::string_view::npos) line.remove_suffix(1);
  std::string_view target;
  if (auto space = line.find(' '); space != std::string_view::npos) {
    target = line.substr(space + 1);
    target = target.substr(0, target.find(' '));
  }
  RedirectParams params;
  auto question = target.find('?');
  if (question == std::string_view::npos) return params;
  auto query = target.substr(question + 1);
  query = query.substr(0, query.find('?'));
  while (true) {
    auto amp = query.find('&');
    auto piece = query.substr(0, amp);
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      auto key = piece.substr(0, eq);
      auto value = piece.substr(eq + 1);
      if (key == "code") {
        params.code = percent_decode(value);
      } else if (key == "state") {
        params.state = percent_decode(value);
      } else if (key == "error") {
        params.error = percent_decode(value);
      } else if (key == "error_description") {
        std::string spaced(value);
        std::replace(spaced.begin(), spaced.end(), '+', ' ');
        params.error_description = percent_decode(spaced);
      }
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return params;
}

std::string percent_decode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 2 < value.size()) {
      int hi = hex_value(value[i + 1]);
      int lo = hex_value(value[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(value[i]);
  }
  if (!core::is_valid_utf8(out)) return std::string(value);
  return out;
}

// ---- pages ----

std::string render_result_page(std::string_view title, std::string_view heading, std::string_view message) {
  std::string page(result_page_template());
  replace_all(page, "%%TITLE%%", title);
  replace_all(page, "%%HEADING%%", heading);
  replace_all(page, "%%MESSAGE%%", message);
  return page;
}

std::string purpose_page(const std::optional<std::string>& purpose) {
  if (purpose && *purpose == "drive") {
    return render_result_page("Google Drive connected", "Google Drive connected",
                              "Return to Quorval to choose the files to add to your team's documents.");
  }
  return render_result_page("Signed in", "You're signed in", "Return to the Quorval app to continue.");
}

std::string redirect_page() {
  return render_result_page("Connected", "Connected", "Return to Quorval to continue.");
}

std::string page_response(std::string_view page) {
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
  out += std::to_string(page.size());
  out += "\r\nConnection: close\r\n\r\n";
  out += page;
  return out;
}

// ---- the token exchange ----

ExchangeOptions product_exchange_options() {
  ExchangeOptions options;
  options.token_endpoint = config::product_settings().oauth_token_endpoint;
  return options;
}

std::string token_form(const TokenRequest& r) {
  std::vector<std::pair<std::string_view, std::string_view>> fields = {
      {"code", r.code}, {"code_verifier", r.code_verifier}, {"redirect_uri", r.redirect_uri}, {"client_id", r.client_id}};
  if (r.client_secret && !r.client_secret->empty()) fields.emplace_back("client_secret", *r.client_secret);
  fields.emplace_back("grant_type", "authorization_code");
  std::string body;
  for (const auto& [key, value] : fields) {
    if (!body.empty()) body.push_back('&');
    form_encode(body, key);
    body.push_back('=');
    form_encode(body, value);
  }
  return body;
}

asio::awaitable<std::expected<std::string, std::string>> exchange_code(ExchangeOptions options,
                                                                       TokenRequest request) {
  auto executor = co_await asio::this_coro::executor;
  auto client = core::HttpClient::create(executor, options.http);
  if (!client) co_return std::unexpected(client.error().message);
  core::HttpRequest post;
  post.method = "POST";
  post.url = options.token_endpoint;
  post.headers.add("Content-Type", "application/x-www-form-urlencoded");
  post.headers.add("Accept", "application/json");
  post.body = token_form(request);
  auto sent = (*client)->send(std::move(post), options.timeout);
  auto reply = co_await std::move(sent);
  if (!reply) co_return std::unexpected(reply.error().message);
  // The status is not looked at: the body alone says whether a token came.
  auto json = core::parse_json(reply->body);
  if (!json) co_return std::unexpected("error decoding response body: the token reply is not JSON");
  if (json->is_object()) {
    if (const auto* token = json->find("access_token"); token != nullptr && token->is_string()) {
      co_return token->as_string();
    }
    const auto* reason = json->find("error_description");
    if (reason == nullptr) reason = json->find("error");
    if (reason != nullptr && reason->is_string()) co_return std::unexpected(reason->as_string());
  }
  co_return std::unexpected(std::string(kExchangeFailed));
}

asio::awaitable<core::CommandResult> oauth_exchange(std::string code, std::string code_verifier,
                                                    std::string redirect_uri, std::string client_id,
                                                    std::optional<std::string> client_secret) {
  auto exchange =
      exchange_code(product_exchange_options(),
                    TokenRequest{std::move(code), std::move(code_verifier), std::move(redirect_uri),
                                 std::move(client_id), std::move(client_secret)});
  auto token = co_await std::move(exchange);
  if (!token) co_return std::unexpected(std::move(token.error()));
  co_return core::command_value(core::JsonValue(std::move(*token)));
}

}  // namespace quorval::app::oauth
