// The OAuth loopback sign-in over real sockets on 127.0.0.1: the listener, the browser's redirect
// and its page, pre-connections, cancel and the deadline on a fake clock, what another local user
// and a request that is not the redirect get, the browser's launch, the query rules, and the token
// exchange against a local HTTPS token server.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "app/app_windows.h"
#include "app/command_dispatcher.h"
#include "app/oauth.h"
#include "app/spine_fixture.h"
#include "core/http_client.h"
#include "core/json_reader.h"
#include "core/runtime.h"
#include "fake_extension/peer.hpp"
#include "shell/headless/headless_app.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace quorval::app::oauth {
namespace {

using namespace std::chrono_literals;
using shell::headless::HeadlessApp;
using shell::headless::RecordedReply;

using quorval::testing::TempDir;

WaitOptions test_wait_options() {
  WaitOptions o;
  o.read_bound = 300ms;
  return o;
}

// The arguments of a wait that expects `state`.
std::string wait_args(std::string_view state = "s1") {
  return R"({"state":")" + std::string(state) + R"("})";
}

// The dispatcher with OauthState on a headless app whose runtime runs on a fake clock.
class OauthApp {
 public:
  explicit OauthApp(WaitOptions options = test_wait_options())
      : state_(std::make_shared<OauthState>(options)) {
    shell::AppBuilder b;
    b.manage(state_);
    b.invoke_handler(app::dispatch_command);
    shell::headless::HeadlessOptions o;
    o.paths = shell::AppPaths{dir_.path() / "data", dir_.path() / "config", dir_.path() / "run"};
    o.runtime.worker_threads = 2;
    o.runtime.blocking_threads = 2;
    o.runtime.clock = clock_;
    app_ = std::dynamic_pointer_cast<HeadlessApp>(
        *shell::headless::HeadlessShell(o).build(std::move(b), app::app_shell_config(), {}));
    thread_ = std::thread([app = app_] { (void)app->run(nullptr); });
    EXPECT_TRUE(app_->sync(5s));
  }
  ~OauthApp() {
    if (!thread_.joinable()) return;
    // A wait still running ends on the flag before the runtime stops.
    state_->cancel.store(true);
    app_->request_restart();
    thread_.join();
  }
  // Ends the program as a quit would, leaving the cancel flag alone.
  void end() {
    app_->request_restart();
    thread_.join();
  }

  std::shared_ptr<RecordedReply> invoke(const std::string& name, std::string_view args = "{}") {
    return app_->act_invoke("main", name, core::parse_json(args).value());
  }
  RecordedReply::Answer call(const std::string& name, std::string_view args = "{}") {
    auto a = invoke(name, args)->wait(10s);
    EXPECT_TRUE(a.has_value()) << name;
    return a.value_or(RecordedReply::Answer{});
  }
  std::uint16_t start(std::string_view args = "{}") {
    auto a = call("oauth_start", args);
    EXPECT_TRUE(a.ok) << a.json;
    return static_cast<std::uint16_t>(std::stoul(a.json));
  }
  OauthState& state() { return *state_; }
  core::ManualClock& clock() { return *clock_; }
  std::vector<std::string> opened_urls() { return app_->opened_urls(); }

 private:
  TempDir dir_;
  std::shared_ptr<OauthState> state_;
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  std::shared_ptr<HeadlessApp> app_;
  std::thread thread_;
};

std::string text_of(const RecordedReply::Answer& a) {
  auto v = core::parse_json(a.json);
  if (!v || !v->is_string()) return "(not a string: " + a.json + ")";
  return v->as_string();
}

// A plain TCP connection to the listener.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConnection() { ::close(fd_); }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  // Whether the listener has closed its end (within 50 ms).
  bool closed_by_peer() {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 50) > 0 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
  }
  void send(std::string_view bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Everything until the peer closes (or 5 s pass).
  std::string read_all() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Whether the wait's loop is running: only the loop answers a request that is not the redirect,
// whereas the kernel queues connections from the moment the listener opens. Connections that came
// before this one were taken before it (the kernel hands them out in order).
bool loop_answers(std::uint16_t port) {
  RawConnection probe(port);
  probe.send("GET /sign-in HTTP/1.1\r\n\r\n");
  return probe.read_all() == kNotFound;
}

// A real HTTP client's GET to the listener.
struct Browser {
  core::Runtime runtime;
  std::shared_ptr<core::HttpClient> client;
  Browser() {
    core::HttpClientOptions o;
    o.allow_plain_loopback = true;
    client = core::HttpClient::create(runtime.executor(), o).value();
  }
  std::expected<core::HttpResponse, core::NetError> get(std::uint16_t port, std::string_view target) {
    core::HttpRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(port) + std::string(target);
    auto done = runtime.block_on(client->send(std::move(r), 10s), 15s);
    if (!done) return std::unexpected(core::NetError{core::NetErrorKind::io, done.error().message});
    return std::move(*done);
  }
};

TEST(OauthRedirect, ARealClientsRedirectEndsTheWaitAndGetsThePage) {
  OauthApp app;
  Browser browser;
  auto port = app.start(R"({"purpose":"drive"})");
  EXPECT_GT(port, 0);
  auto reply = app.invoke("oauth_wait_redirect", wait_args("s t"));
  auto response = browser.get(port, "/?state=s%20t&code=4%2F0Ab-x&scope=email");
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 200u);
  EXPECT_EQ(response->headers.find("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(response->body, redirect_page());
  auto a = reply->wait(5s);
  ASSERT_TRUE(a && a->ok) << (a ? a->json : "no answer");
  EXPECT_EQ(a->json, R"({"code":"4/0Ab-x","state":"s t"})");

  // oauth_wait shows the page of its purpose and answers the code alone.
  port = app.start(R"({"purpose":"drive"})");
  reply = app.invoke("oauth_wait", wait_args());
  response = browser.get(port, "/?code=abc&state=s1");
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->body, purpose_page(std::string("drive")));
  EXPECT_NE(response->body.find("Google Drive connected — Quorval"), std::string::npos);
  a = reply->wait(5s);
  ASSERT_TRUE(a && a->ok);
  EXPECT_EQ(a->json, "\"abc\"");
}

TEST(OauthRedirect, AnEmptyPreConnectionIsClosedAndTheWaitGoesOn) {
  OauthApp app;
  Browser browser;
  auto port = app.start();
  auto reply = app.invoke("oauth_wait_redirect", wait_args());
  {
    RawConnection silent(port);
    ASSERT_TRUE(silent.connected());
    // Closed without an answer once the read bound has passed on the clock since it was taken.
    EXPECT_TRUE(quorval::testing::eventually([&] {
      app.clock().advance(301ms);
      return silent.closed_by_peer();
    }));
    EXPECT_EQ(silent.read_all(), "");
  }
  {
    RawConnection closes_at_once(port);
    ASSERT_TRUE(closes_at_once.connected());
  }
  RawConnection lingering(port);  // stays silent while the browser comes
  EXPECT_FALSE(reply->answer().has_value());

  auto response = browser.get(port, "/?code=c1&state=s1");
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->body, redirect_page());
  auto a = reply->wait(5s);
  ASSERT_TRUE(a && a->ok);
  EXPECT_EQ(a->json, R"({"code":"c1","state":"s1"})");
}

// Connections that hold the port (the old loop read them one after another, each for its read
// bound, and looked at the deadline only between them) neither keep the browser out nor hold the
// wait past its one deadline. The read bound here is an hour, so nothing is closed for being idle.
TEST(OauthRedirect, HeldConnectionsNeitherBlockTheBrowserNorOutlastTheDeadline) {
  WaitOptions options;
  options.read_bound = 1h;
  options.max_connections = 8;
  OauthApp app(options);
  Browser browser;
  auto port = app.start();
  auto reply = app.invoke("oauth_wait_redirect", wait_args());
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 20; ++i) {
    held.push_back(std::make_unique<RawConnection>(port));
    if (i % 2 == 0) held.back()->send("GET /?code=slow");  // a request line that never ends
  }
  auto response = browser.get(port, "/?code=c1&state=s1");
  ASSERT_TRUE(response.has_value()) << response.error().message;
  auto a = reply->wait(5s);
  ASSERT_TRUE(a && a->ok);
  EXPECT_EQ(a->json, R"({"code":"c1","state":"s1"})");

  port = app.start();
  reply = app.invoke("oauth_wait", wait_args());
  held.clear();
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawConnection>(port));
    held.back()->send("GET /?co");
  }
  // Time moves only here; each step lies past any deadline the loop may have taken before it. The
  // held connections are never closed for being idle (the read bound is an hour).
  a.reset();
  for (int i = 0; i < 100 && !a; ++i) {
    app.clock().advance(241s);
    a = reply->wait(50ms);
  }
  ASSERT_TRUE(a.has_value()) << "the wait outlived its deadline";
  EXPECT_EQ(text_of(*a), "sign-in timed out — try again");
}

// Another local user finds the port in the kernel's socket table; it gets nothing, not even with
// the right state, and the rightful browser's redirect still ends the wait.
TEST(OauthRedirect, AnotherUsersConnectionIsClosedUnreadAndTheRealRedirectWins) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user (setpriv)";
  OauthApp app;
  Browser browser;
  auto port = app.start();
  auto reply = app.invoke("oauth_wait_redirect", wait_args());
  for (const char* target : {"/?code=evil&state=s1", "/favicon.ico"}) {
    auto squatter = fake_extension::Squatter::start(
        QUORVAL_BIN_DIR "/local-squatter", {"request", "127.0.0.1", std::to_string(port), target},
        fake_extension::deadline_in(10s));
    ASSERT_TRUE(squatter);
    EXPECT_EQ(squatter->first_line(), "answer 0 ") << target;
    squatter->finish(fake_extension::deadline_in(5s));
  }
  EXPECT_FALSE(reply->answer().has_value());
  auto response = browser.get(port, "/?code=c1&state=s1");
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->body, redirect_page());
  auto a = reply->wait(5s);
  ASSERT_TRUE(a && a->ok);
  EXPECT_EQ(a->json, R"({"code":"c1","state":"s1"})");
}

// What is not the sign-in's own redirect (the old loop ended the wait with the first request that
// came, whatever it was) is answered "not found" and the wait goes on.
TEST(OauthRedirect, ARequestThatIsNotTheRedirectIsAnsweredAndIgnored) {
  const std::vector<std::string> requests = {
      "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /callback?code=x&state=s1 HTTP/1.1\r\n\r\n",  // another path
      "GET /?code=x HTTP/1.1\r\n\r\n",                   // no state
      "GET /?code=x&state=s2 HTTP/1.1\r\n\r\n",          // another attempt's state
      "GET /?code=x&state=s HTTP/1.1\r\n\r\n",
      "GET /?code=x&state=s1x HTTP/1.1\r\n\r\n",
      "GET /?code=x&state= HTTP/1.1\r\n\r\n",
      "GET /?error=access_denied HTTP/1.1\r\n\r\n",       // ends a sign-in only with the state
      "POST /?code=x&state=s1 HTTP/1.1\r\n\r\n",         // a page's form post
      "GET /sign-in HTTP/1.1\r\n\r\n",                   // no consent address was given
      "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03",                 // TLS, closed at once
      "x",
  };
  OauthApp app;
  for (const char* command : {"oauth_wait", "oauth_wait_redirect"}) {
    auto port = app.start();
    auto reply = app.invoke(command, wait_args());
    for (const auto& request : requests) {
      RawConnection other(port);
      other.send(request);
      if (!request.contains('\n')) ::shutdown(other.fd(), SHUT_WR);
      EXPECT_EQ(other.read_all(), kNotFound) << command << " " << request;
      EXPECT_FALSE(reply->answer().has_value()) << command << " " << request;
    }
    RawConnection browser(port);
    browser.send("GET /?code=c1&state=s1 HTTP/1.1\r\n\r\n");
    EXPECT_NE(browser.read_all().find("200 OK"), std::string::npos);
    auto a = reply->wait(5s);
    ASSERT_TRUE(a && a->ok) << command;
  }
}

// The consent address carries the state and the PKCE challenge; the browser is started on the
// listener's own address instead, which forwards it there, so no command line shows them.
TEST(OauthRedirect, TheBrowserStartsOnTheListenersOwnAddressAndIsForwarded) {
  OauthApp app;
  auto port = app.start();
  const std::string consent = "https://accounts.example.com/auth?state=s1&code_challenge=c%2B";
  auto reply = app.invoke("oauth_wait", R"({"state":"s1","consentUrl":")" + consent + R"("})");
  const std::string launch = "http://127.0.0.1:" + std::to_string(port) + "/sign-in";
  ASSERT_TRUE(quorval::testing::eventually([&] { return !app.opened_urls().empty(); }));
  EXPECT_EQ(app.opened_urls(), std::vector<std::string>{launch});
  for (int i = 0; i < 2; ++i) {  // a reload of the launch page is forwarded again
    RawConnection browser(port);
    browser.send("GET /sign-in HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(browser.read_all(), "HTTP/1.1 302 Found\r\nLocation: " + consent +
                                      "\r\nCache-Control: no-store\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
  RawConnection browser(port);
  browser.send("GET /?code=c1&state=s1 HTTP/1.1\r\n\r\n");
  auto a = reply->wait(5s);
  ASSERT_TRUE(a && a->ok);
  EXPECT_EQ(a->json, "\"c1\"");

  // Only an https address goes into the forward; anything else starts no browser.
  for (const char* bad : {"http://accounts.example.com/auth", "javascript:alert(1)", "https://u:p@example.com/",
                          "https://127.0.0.1/auth", "not a url"}) {
    app.start();
    auto refused = app.call("oauth_wait_redirect", R"({"state":"s1","consentUrl":")" + std::string(bad) + R"("})");
    EXPECT_FALSE(refused.ok) << bad;
    EXPECT_EQ(text_of(refused), "the consent page's address is not an https address") << bad;
  }
  EXPECT_EQ(app.opened_urls().size(), 1u);
  EXPECT_EQ(checked_consent_url("https://a.example/x y\r\nSet-Cookie: z").value().find_first_of(" \r\n"),
            std::string::npos);
}

TEST(OauthRedirect, CancelEndsTheWaitPromptlyAndClosesThePort) {
  OauthApp app;
  auto port = app.start();
  auto reply = app.invoke("oauth_wait", wait_args());
  ASSERT_TRUE(loop_answers(port));
  EXPECT_FALSE(reply->answer().has_value());
  auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(app.call("oauth_cancel").json, "null");
  auto a = reply->wait(2s);
  ASSERT_TRUE(a.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_EQ(text_of(*a), "sign-in was cancelled");
  EXPECT_FALSE(RawConnection(port).connected());

  // Also while a silent connection is being read.
  port = app.start();
  reply = app.invoke("oauth_wait_redirect", wait_args());
  RawConnection silent(port);
  // Taken before the probe, and kept: its read bound runs on the clock, which stands still.
  ASSERT_TRUE(loop_answers(port));
  app.call("oauth_cancel");
  a = reply->wait(2s);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(text_of(*a), "sign-in was cancelled");
}

TEST(OauthRedirect, TheDeadlinePassesOnTheClockAndEndsTheWait) {
  OauthApp app;
  auto port = app.start();
  auto reply = app.invoke("oauth_wait", wait_args());
  // Time moves only here; each step lies past any deadline the loop may have taken before it.
  std::optional<RecordedReply::Answer> a;
  for (int i = 0; i < 100 && !a; ++i) {
    app.clock().advance(241s);
    a = reply->wait(50ms);
  }
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(text_of(*a), "sign-in timed out — try again");
  EXPECT_FALSE(RawConnection(port).connected());
}

TEST(OauthRedirect, NothingEndsTheWaitBeforeTheDeadlineButTheClock) {
  OauthApp app;
  app.start();
  auto reply = app.invoke("oauth_wait_redirect", wait_args());
  app.clock().advance(239s);
  EXPECT_FALSE(reply->wait(300ms).has_value());
  app.call("oauth_cancel");
  ASSERT_TRUE(reply->wait(2s).has_value());
}

TEST(OauthRedirect, AWaitLeftRunningDoesNotHoldTheProgramsExit) {
  OauthApp app;
  auto port = app.start();
  auto reply = app.invoke("oauth_wait", wait_args());
  ASSERT_TRUE(loop_answers(port));
  // The wait's task is aborted with the runtime, and its loop ends with it instead of at the deadline
  // (which never comes: the clock stands still). Should it not, the cancel flag ends it after the
  // failure, so the test fails instead of hanging.
  auto ending = std::async(std::launch::async, [&] { app.end(); });
  const bool ended = ending.wait_for(10s) == std::future_status::ready;
  if (!ended) app.state().cancel.store(true);
  ending.wait();
  EXPECT_TRUE(ended) << "the program's exit waited for the sign-in";
}

struct RedirectCase {
  std::string name;
  std::string command;
  std::string purpose_args;
  std::string request;  // raw bytes sent
  bool ok;
  std::string answer;  // JSON text when ok, else the error sentence
  std::string page;    // "purpose", "redirect", "cancelled"
};

TEST(OauthRedirect, EachRedirectFormGivesItsAnswerAndPage) {
  const std::vector<RedirectCase> cases = {
      {"redirect with more keys", "oauth_wait_redirect", "{}",
       "GET /?code=x&state=s1&scope=email HTTP/1.1\r\n\r\n", true, R"({"code":"x","state":"s1"})",
       "redirect"},
      {"empty code is a code", "oauth_wait", R"({"purpose":"Drive"})", "GET /?code=&state=s1 HTTP/1.1\r\n\r\n",
       true, "\"\"", "sign-in"},
      {"code and error, wait", "oauth_wait", R"({"purpose":"drive"})",
       "GET /?code=k&state=s1&error=access_denied HTTP/1.1\r\n\r\n", true, "\"k\"", "drive"},
      {"code and error, redirect", "oauth_wait_redirect", "{}",
       "GET /?code=k&state=s1&error=access_denied&error_description=User+said+no HTTP/1.1\r\n\r\n", false,
       "the provider returned access_denied: User said no", "cancelled"},
      {"error with empty description", "oauth_wait_redirect", "{}",
       "GET /?error=access_denied&state=s1&error_description= HTTP/1.1\r\n\r\n", false,
       "the provider returned access_denied", "cancelled"},
      {"error alone, wait", "oauth_wait", "{}", "GET /?error=access_denied&state=s1 HTTP/1.1\r\n\r\n", false,
       "google returned: access_denied", "cancelled"},
      {"state alone", "oauth_wait_redirect", "{}", "GET /?state=s1 HTTP/1.1\r\n\r\n", false,
       "no authorization code in redirect", "cancelled"},
      {"code and state, wait", "oauth_wait", R"({"purpose":"drive "})",
       "GET /?code=k&state=s1 HTTP/1.1\r\n\r\n", true, "\"k\"", "sign-in"},
      {"invalid bytes are replaced", "oauth_wait", "{}", "GET /?code=a\xff&state=s1 HTTP/1.1\r\n\r\n", true,
       "\"a\xEF\xBF\xBD\"", "sign-in"},
  };
  OauthApp app;
  for (const auto& c : cases) {
    auto port = app.start(c.purpose_args);
    auto reply = app.invoke(c.command, wait_args());
    RawConnection browser(port);
    browser.send(c.request);
    auto response = browser.read_all();
    auto a = reply->wait(5s);
    ASSERT_TRUE(a.has_value()) << c.name;
    EXPECT_EQ(a->ok, c.ok) << c.name;
    EXPECT_EQ(c.ok ? a->json : text_of(*a), c.answer) << c.name;
    std::string page = c.page == "cancelled"  ? std::string(cancelled_page())
                       : c.page == "redirect" ? redirect_page()
                       : c.page == "drive"    ? purpose_page(std::string("drive"))
                                              : purpose_page(std::nullopt);
    EXPECT_EQ(response, page_response(page)) << c.name;
  }
}

TEST(OauthListener, EachStartAllowsOneWaitAndReplacesTheOlderPort) {
  OauthApp app;
  EXPECT_EQ(text_of(app.call("oauth_wait", wait_args())), "oauth_start was not called");

  auto first = app.start();
  auto second = app.start();
  EXPECT_NE(first, second);
  EXPECT_FALSE(RawConnection(first).connected());
  auto reply = app.invoke("oauth_wait_redirect", wait_args());
  // A second wait while the first holds the listener finds none; the first must have taken it.
  ASSERT_TRUE(quorval::testing::eventually([&] {
    auto held = app.state().listener.lock();
    return held && !(*held)->has_value();
  }));
  EXPECT_EQ(text_of(app.call("oauth_wait", wait_args())), "oauth_start was not called");
  RawConnection browser(second);
  browser.send("GET /?code=a&state=s1 HTTP/1.1\r\n\r\n");
  auto a = reply->wait(5s);
  ASSERT_TRUE(a && a->ok);

  // A cancel before the wait ends it at once and uses up the listener; a new start clears it.
  app.start();
  app.call("oauth_cancel");
  EXPECT_EQ(text_of(app.call("oauth_wait_redirect", wait_args())), "sign-in was cancelled");
  EXPECT_EQ(text_of(app.call("oauth_wait_redirect", wait_args())), "oauth_start was not called");
  app.start();
  EXPECT_FALSE(app.state().cancel.load());
}

TEST(OauthListener, OnlyTheFirst8192BytesOfARequestAreRead) {
  OauthApp app;
  auto port = app.start();
  auto reply = app.invoke("oauth_wait_redirect", wait_args());
  RawConnection browser(port);
  browser.send("GET /?code=big&state=s1 HTTP/1.1\r\nX-Pad: " + std::string(20000, 'p') + "\r\n\r\n");
  auto a = reply->wait(5s);
  ASSERT_TRUE(a && a->ok);
  EXPECT_EQ(a->json, R"({"code":"big","state":"s1"})");
}

TEST(OauthQuery, ParsesTheRequestLineByTheRules) {
  struct Case {
    std::string request;
    RedirectParams expected;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"GET", {}},
      {"GET /callback HTTP/1.1\r\n", {}},
      {"GET /?code=a+b&error_description=Access+denied HTTP/1.1", {"a+b", {}, {}, "Access denied"}},
      {"GET /?code=%41%62&state=%4 HTTP/1.1", {"Ab", "%4", {}, {}}},
      {"GET /?code=%zz&state=%FF HTTP/1.1", {"%zz", "%FF", {}, {}}},
      {"GET /?state=1&state=2&CODE=x HTTP/1.1", {{}, "2", {}, {}}},
      {"GET /?code=a?b HTTP/1.1", {"a", {}, {}, {}}},
      {"GET /?code=x=y&novalue&state= HTTP/1.1", {"x=y", "", {}, {}}},
      {"GET /?code=1\r\nGET /?code=2", {"1", {}, {}, {}}},
      {"GET /?code=1\r", {"1\r", {}, {}, {}}},
      {"GET /?code=%C3%A9&error=e%20r HTTP/1.1", {"é", {}, "e r", {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_redirect_query(c.request), c.expected) << c.request;
}

TEST(OauthPages, FillThePlaceholdersInOrderAndAsGiven) {
  auto page = render_result_page("<T>", "%%MESSAGE%%", "M & M");
  EXPECT_NE(page.find("<title><T> — Quorval</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1>M & M</h1>"), std::string::npos);  // the heading's placeholder was filled next
  EXPECT_EQ(page.find("%%"), std::string::npos);
  EXPECT_NE(purpose_page(std::nullopt).find("You're signed in"), std::string::npos);
  EXPECT_NE(std::string(cancelled_page()).find("Sign-in was cancelled.<br>You can close this tab."),
            std::string::npos);
  EXPECT_NE(std::string(cancelled_page()).find("data:image/png;base64,iVBORw0KGgo"), std::string::npos);
}

// ---- the token exchange ----

struct TokenServer {
  test::TestCertificates certs = test::make_test_certificates();
  test::TestServer server{test::TestServerOptions{certs}};
  core::Runtime runtime;

  ExchangeOptions options() const {
    ExchangeOptions o;
    o.token_endpoint = server.base_url() + "/token";
    o.http.tls.extra_ca_pem = certs.ca_pem;
    o.timeout = 10s;
    return o;
  }
  std::expected<std::string, std::string> exchange(ExchangeOptions o, TokenRequest r = {}) {
    auto done = runtime.block_on(exchange_code(std::move(o), std::move(r)), 15s);
    if (!done) return std::unexpected("(task: " + done.error().message + ")");
    return std::move(*done);
  }
};

TEST(OauthExchange, SendsTheFormAndReturnsTheAccessToken) {
  TokenServer t;
  t.server.route("POST", "/token",
                 {200,
                  {{"Content-Type", "application/json"}},
                  R"({"access_token":"ya29.tok","expires_in":3599,"token_type":"Bearer"})"});
  auto token = t.exchange(t.options(),
                          {"4/0A b&c", "verifier-1", "http://127.0.0.1:5555/cb", "client.apps", "s=cret"});
  ASSERT_TRUE(token.has_value()) << token.error();
  EXPECT_EQ(*token, "ya29.tok");
  auto requests = t.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  std::string type;
  for (const auto& [k, v] : requests[0].headers) {
    if (k == "Content-Type") type = v;
  }
  EXPECT_EQ(type, "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].body,
            "code=4%2F0A+b%26c&code_verifier=verifier-1&redirect_uri=http%3A%2F%2F127.0.0.1%3A5555%2Fcb"
            "&client_id=client.apps&client_secret=s%3Dcret&grant_type=authorization_code");
  // The page is a public client and sends none: the form then carries no secret at all.
  for (std::optional<std::string> none : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    ASSERT_TRUE(t.exchange(t.options(), {"c", "v", "http://127.0.0.1:5555/cb", "client.apps", none}).has_value());
    EXPECT_EQ(t.server.requests().back().body,
              "code=c&code_verifier=v&redirect_uri=http%3A%2F%2F127.0.0.1%3A5555%2Fcb&client_id=client.apps"
              "&grant_type=authorization_code");
  }
}

TEST(OauthExchange, EachReplyFormGivesItsAnswerWhateverTheStatus) {
  struct Case {
    unsigned status;
    std::string body;
    bool ok;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {400, R"({"access_token":"t400"})", true, "t400"},
      {400, R"({"error":"invalid_grant"})", false, "invalid_grant"},
      {400, R"({"error":"invalid_grant","error_description":"Bad Request"})", false, "Bad Request"},
      {400, R"({"error":"invalid_grant","error_description":null})", false, "token exchange failed"},
      {400, R"({"error":7})", false, "token exchange failed"},
      {200, R"({"access_token":5})", false, "token exchange failed"},
      {200, "{}", false, "token exchange failed"},
      {200, "[]", false, "token exchange failed"},
  };
  TokenServer t;
  for (const auto& c : cases) {
    t.server.route("POST", "/token", {c.status, {{"Content-Type", "application/json"}}, c.body});
    auto r = t.exchange(t.options());
    EXPECT_EQ(r.has_value(), c.ok) << c.body;
    EXPECT_EQ(r ? *r : r.error(), c.answer) << c.body;
  }
  t.server.route("POST", "/token", {502, {{"Content-Type", "text/html"}}, "<html>bad gateway</html>"});
  auto not_json = t.exchange(t.options());
  ASSERT_FALSE(not_json.has_value());
  EXPECT_TRUE(not_json.error().starts_with("error decoding response body")) << not_json.error();
}

TEST(OauthExchange, ATransportFailureIsTheClientsTextAndPlainHttpIsRefused) {
  TokenServer t;
  auto untrusted = t.options();
  untrusted.http.tls.extra_ca_pem.reset();
  untrusted.http.tls.use_system_trust = false;
  auto r = t.exchange(untrusted);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
  EXPECT_TRUE(t.server.requests().empty());

  test::TestServer plain;
  plain.route("POST", "/token", {200, {}, R"({"access_token":"x"})"});
  auto o = t.options();
  o.token_endpoint = plain.base_url() + "/token";
  auto refused = t.exchange(o);
  EXPECT_FALSE(refused.has_value());
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_EQ(product_exchange_options().token_endpoint, "https://oauth2.googleapis.com/token");
}

}  // namespace
}  // namespace quorval::app::oauth
