#include "app/oauth.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "config/settings.h"
#include "core/json_reader.h"
#include "core/runtime.h"
#include "core/unicode.h"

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

// Waits up to `timeout` for `fd` to become readable (for a listener: a connection to accept).
bool wait_readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  return r > 0;
}

// The one read of a request: at most kMaxRequestBytes of what has arrived. None when the peer sent
// nothing within the read bound (or closed, or failed, before sending anything), or when the wait was
// cancelled meanwhile. The bound is taken in poll-interval slices so that the flags are still seen.
std::optional<std::string> read_request(int fd, const WaitOptions& options,
                                        const std::shared_ptr<const std::atomic<bool>>& cancel,
                                        const AbandonFlag& abandoned) {
  auto until = std::chrono::steady_clock::now() + options.read_bound;
  for (;;) {
    if (flag_set(cancel) || flag_set(abandoned)) return std::nullopt;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return std::nullopt;
    if (!wait_readable(fd, std::min(left, options.poll_interval))) continue;
    std::string buffer(kMaxRequestBytes, '\0');
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }
}

// Writes the whole answer within the write bound; failures are ignored. Then ends the connection
// without a reset, so the browser gets the page even when part of its request was left unread.
void answer_and_close(int fd, std::string_view bytes, const WaitOptions& options) {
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
                                                                     PageRule rule, std::string page) {
  AbandonOnExit abandon;
  auto clock = app->runtime().shared_clock();
  auto job = core::run_blocking(app->runtime().blocking(),
                                [listener = std::make_shared<LoopbackListener>(std::move(taken.listener)),
                                 cancel = std::move(taken.cancel), clock, options, rule,
                                 page = std::move(page), abandoned = AbandonFlag(abandon.flag)]() mutable {
                                  return wait_for_redirect(std::move(*listener), cancel, *clock, options,
                                                           rule, std::move(page), abandoned);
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
                                                             AbandonFlag abandoned) {
  const auto deadline = clock.now() + options.deadline;
  for (;;) {
    if (flag_set(cancel)) return std::unexpected(std::string(kCancelled));
    if (flag_set(abandoned)) return std::unexpected(std::string(kCancelled));
    int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        if (clock.now() > deadline) return std::unexpected(std::string(kTimedOut));
        // Sleeps for the interval, but wakes as soon as a connection is waiting.
        wait_readable(listener.fd(), options.poll_interval);
        continue;
      }
      // A connection that was reset before it was taken is not the browser's answer.
      if (e == EINTR || e == ECONNABORTED) continue;
      return std::unexpected(system_text(e));
    }
    Connection connection(fd);
    auto request = read_request(fd, options, cancel, abandoned);
    // Nothing sent: a speculative pre-connection. The browser's real request comes on another one.
    if (!request) continue;
    auto params = parse_redirect_query(core::to_utf8_lossy(*request));
    std::string page;
    if (rule == PageRule::purpose) {
      page = params.code ? purpose_page_text : std::string(cancelled_page());
    } else {
      page = (!params.error && params.code && params.state) ? redirect_page() : std::string(cancelled_page());
    }
    answer_and_close(fd, page_response(page), options);
    return params;
  }
}

asio::awaitable<core::CommandResult> oauth_wait(shell::AppHandle app, OauthState& state) {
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
  auto wait = run_wait(app, std::move(*taken), state.wait_options, PageRule::purpose, std::move(page));
  auto params = co_await std::move(wait);
  if (!params) co_return std::unexpected(params.error());
  if (params->code) co_return core::command_value(core::JsonValue(*params->code));
  if (params->error) co_return std::unexpected("google returned: " + *params->error);
  co_return std::unexpected(std::string(kNoCode));
}

asio::awaitable<core::CommandResult> oauth_wait_redirect(shell::AppHandle app, OauthState& state) {
  auto taken = take_oauth_listener(state);
  if (!taken) co_return std::unexpected(taken.error());
  auto wait = run_wait(app, std::move(*taken), state.wait_options, PageRule::redirect, {});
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
  const std::pair<std::string_view, std::string_view> fields[] = {
      {"code", r.code},           {"code_verifier", r.code_verifier}, {"redirect_uri", r.redirect_uri},
      {"client_id", r.client_id}, {"client_secret", r.client_secret}, {"grant_type", "authorization_code"},
  };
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
                                                    std::string client_secret) {
  auto exchange =
      exchange_code(product_exchange_options(),
                    TokenRequest{std::move(code), std::move(code_verifier), std::move(redirect_uri),
                                 std::move(client_id), std::move(client_secret)});
  auto token = co_await std::move(exchange);
  if (!token) co_return std::unexpected(std::move(token.error()));
  co_return core::command_value(core::JsonValue(std::move(*token)));
}

}  // namespace quorval::app::oauth
