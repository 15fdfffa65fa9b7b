#include "core/http_client.h"

#include <gtest/gtest.h>

#include "core/clock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <vector>

#include <brotli/encode.h>
#include <zlib.h>

#include "fake_extension/peer.hpp"
#include "support/async_runner.h"
#include "support/test_server.h"

namespace quorval::core {
namespace {

using namespace std::chrono_literals;
using test::Route;
using test::TestServer;
using test::TestServerOptions;
namespace fx = quorval::fake_extension;

std::optional<std::string> field(const test::Fields& fields, std::string_view name) {
  for (const auto& [k, v] : fields)
    if (k == name) return v;
  return std::nullopt;
}

class HttpClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<HttpClient> make_client(HttpClientOptions options) {
    auto client = HttpClient::create(runner.executor(), std::move(options));
    EXPECT_TRUE(client.has_value());
    return *client;
  }
  std::shared_ptr<HttpClient> plain_client() {
    HttpClientOptions options;
    options.allow_plain_loopback = true;
    return make_client(options);
  }
  std::expected<HttpResponse, NetError> send(std::shared_ptr<HttpClient> client, HttpRequest request,
                                             std::chrono::milliseconds timeout = 5s,
                                             std::optional<std::size_t> limit = std::nullopt) {
    return runner.run(client->send(std::move(request), timeout, limit));
  }

  test::AsyncRunner runner;
};

TEST_F(HttpClientTest, RequestCarriesMethodHeadersAndBodyAndResponseComesBackWhole) {
  TestServer server;
  server.route("POST", "/api/v1/devices/poll", Route{201, {{"X-Reply", "yes"}}, R"({"frames":[]})"});
  HttpRequest request{"POST", server.base_url() + "/api/v1/devices/poll?wait=25", {}, R"({"protocol":1})"};
  request.headers.add("Authorization", "Device secret-token");
  request.headers.add("Content-Type", "application/json");

  auto response = send(plain_client(), request);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 201u);
  EXPECT_EQ(response->headers.find("x-reply"), "yes");
  EXPECT_EQ(response->body, R"({"frames":[]})");

  auto log = server.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].target, "/api/v1/devices/poll?wait=25");
  EXPECT_EQ(field(log[0].headers, "Authorization"), "Device secret-token");
  EXPECT_EQ(field(log[0].headers, "Content-Length"), "14");
  EXPECT_EQ(log[0].body, R"({"protocol":1})");
}

TEST_F(HttpClientTest, RedirectIsReturnedAndNotFollowed) {
  TestServer server;
  server.route("GET", "/old", Route{302, {{"Location", "/new"}}, ""});
  server.route("GET", "/new", Route{200, {}, "moved here"});

  auto response = send(plain_client(), HttpRequest{"GET", server.base_url() + "/old"});
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 302u);
  EXPECT_EQ(response->headers.find("location"), "/new");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/old");
}

TEST_F(HttpClientTest, DeadlineEndsARequestWhoseAnswerIsHeld) {
  TestServer server;
  server.route("POST", "/held", Route{.hold = true});
  auto client = plain_client();

  auto started = std::chrono::steady_clock::now();
  auto response = send(client, HttpRequest{"POST", server.base_url() + "/held", {}, "{}"}, 300ms);
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, NetErrorKind::timeout);
  EXPECT_GE(elapsed, 250ms);
  EXPECT_LT(elapsed, 5s);
  server.release_held();
}

// A listener whose accept queue is full drops further SYNs, so a connect to it stalls the way a
// connect to an unreachable host does.
class StalledListener {
 public:
  StalledListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 0), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Fill the queue: non-blocking connects until one no longer completes at once.
    for (int i = 0; i < 8; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(c);
    }
  }
  ~StalledListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  unsigned port_ = 0;
  std::vector<int> fillers_;
};

TEST_F(HttpClientTest, ConnectLimitEndsAStalledConnectLongBeforeTheRequestDeadline) {
  StalledListener listener;
  struct Case {
    std::chrono::milliseconds connect_limit;
    std::chrono::milliseconds request_deadline;
  };
  for (const auto& c : {Case{200ms, 60s}, Case{300ms, 120s}}) {
    HttpClientOptions options;
    options.allow_plain_loopback = true;
    options.connect_timeout = c.connect_limit;
    auto started = std::chrono::steady_clock::now();
    auto response =
        send(make_client(options), HttpRequest{"GET", listener.base_url() + "/poll"}, c.request_deadline);
    auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, NetErrorKind::timeout);
    EXPECT_GE(elapsed, c.connect_limit);
    EXPECT_LT(elapsed, 30s);
  }
  EXPECT_EQ(HttpClientOptions{}.connect_timeout, 10s);
}

TEST_F(HttpClientTest, WholeBodyIsLimited) {
  TestServer server;
  server.route("GET", "/big", Route{200, {}, std::string(2000, 'x')});
  auto client = plain_client();

  struct Case {
    std::size_t limit;
    bool ok;
  };
  for (auto c : {Case{2000, true}, Case{1999, false}, Case{100, false}}) {
    auto response = send(client, HttpRequest{"GET", server.base_url() + "/big"}, 5s, c.limit);
    EXPECT_EQ(response.has_value(), c.ok) << c.limit;
    if (!c.ok && !response) {
      EXPECT_EQ(response.error().kind, NetErrorKind::too_large) << c.limit;
    }
  }
}

TEST_F(HttpClientTest, StreamedBodyArrivesInOrderAndTheHandlerCanStopIt) {
  TestServer server;
  std::string body;
  for (int i = 0; i < 20000; ++i) body += static_cast<char>('a' + i % 26);
  server.route("GET", "/stream", Route{200, {{"Content-Type", "text/plain"}}, body});
  auto client = plain_client();

  std::string received;
  int chunks = 0;
  auto head = runner.run(client->send_streamed(HttpRequest{"GET", server.base_url() + "/stream"}, 5s,
                                               [&](std::string_view chunk) -> std::expected<void, NetError> {
                                                 ++chunks;
                                                 received.append(chunk);
                                                 return {};
                                               }));
  ASSERT_TRUE(head.has_value()) << head.error().message;
  EXPECT_EQ(head->status, 200u);
  EXPECT_EQ(received, body);
  EXPECT_GE(chunks, 1);

  auto stopped =
      runner.run(client->send_streamed(HttpRequest{"GET", server.base_url() + "/stream"}, 5s,
                                       [](std::string_view) -> std::expected<void, NetError> {
                                         return std::unexpected(NetError{NetErrorKind::aborted, "enough"});
                                       }));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, NetErrorKind::aborted);
  EXPECT_EQ(stopped.error().message, "enough");
  EXPECT_EQ(client->idle_connections(), 0u);  // a body left unread closes its connection
}

TEST_F(HttpClientTest, DroppedConnectionIsAnErrorNotAResponse) {
  TestServer server;
  server.route("GET", "/drop", Route{.drop = true});
  auto response = send(plain_client(), HttpRequest{"GET", server.base_url() + "/drop"});
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, NetErrorKind::closed);
}

TEST_F(HttpClientTest, RefusedAddressesSendNothing) {
  TestServer server;
  server.route("GET", "/x", Route{});
  HttpClientOptions strict;  // plain http nowhere
  HttpClientOptions local;
  local.allow_plain_loopback = true;
  struct Case {
    HttpClientOptions* options;
    std::string url;
  };
  std::vector<Case> cases = {
      {&strict, server.base_url() + "/x"},
      {&local, "http://example.com/x"},
      {&local, "ftp://127.0.0.1/x"},
      {&local, "not a url"},
  };
  for (auto& c : cases) {
    auto response = send(make_client(*c.options), HttpRequest{"GET", c.url});
    ASSERT_FALSE(response.has_value()) << c.url;
    EXPECT_EQ(response.error().kind, NetErrorKind::invalid_url) << c.url;
  }
  EXPECT_TRUE(server.requests().empty());
}

// Another local user listening on a loopback port hears nothing of a request, which carries the
// session's token: the kernel names the listener's owner before the first byte is written.
TEST_F(HttpClientTest, AnotherUsersLoopbackListenerIsSentNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as a second user (setpriv)";
  auto squatter = fx::Squatter::start(QUORVAL_BIN_DIR "/local-squatter", {"listen", "127.0.0.1", "0"},
                                      fx::deadline_in(10s));
  ASSERT_TRUE(squatter);
  const std::string port = squatter->first_line().substr(std::string("listening ").size());
  HttpRequest request{"GET", "http://127.0.0.1:" + port + "/api/v1/me"};
  request.headers.add("Authorization", "Bearer secret-token");
  auto response = send(plain_client(), request, 3s);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, NetErrorKind::connect);
  EXPECT_EQ(response.error().message,
            "The service at 127.0.0.1:" + port + " on this computer belongs to another user.");
  const std::string heard = squatter->finish(fx::deadline_in(10s));
  EXPECT_EQ(heard.find("data"), std::string::npos) << heard;
}

// "localhost" is our service's 127.0.0.1 alone: another user's [::1] listener on the same port,
// which a resolver may give first, hears nothing.
TEST_F(HttpClientTest, LocalhostIsReachedAt127001Only) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as a second user (setpriv)";
  TestServer server;
  server.route("GET", "/x", Route{200, {}, "ours"});
  const std::string port = std::to_string(server.port());
  auto squatter =
      fx::Squatter::start(QUORVAL_BIN_DIR "/local-squatter", {"listen", "::1", port}, fx::deadline_in(10s));
  ASSERT_TRUE(squatter);
  ASSERT_EQ(squatter->first_line(), "listening " + port);
  HttpRequest request{"GET", "http://localhost:" + port + "/x"};
  request.headers.add("Authorization", "Bearer secret-token");
  auto response = send(plain_client(), request);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->body, "ours");
  EXPECT_EQ(squatter->finish(fx::deadline_in(10s)), "");
}

TEST_F(HttpClientTest, HeaderThatWouldSplitTheRequestIsRefused) {
  TestServer server;
  HttpRequest request{"GET", server.base_url() + "/x"};
  request.headers.add("X-Note", "a\r\nInjected: yes");
  auto response = send(plain_client(), request);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, NetErrorKind::protocol);
  EXPECT_EQ(response.error().message.find("Injected"), std::string::npos);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTest, ErrorMessagesNeverCarryQueryHeadersOrBody) {
  TestServer server;
  server.route("GET", "/held", Route{.hold = true});
  HttpRequest request{"GET", server.base_url() + "/held?token=sekrit-q", {}, ""};
  request.headers.add("Authorization", "Device sekrit-h");
  auto response = send(plain_client(), request, 200ms);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().message.find("sekrit"), std::string::npos) << response.error().message;
  server.release_held();
}

// Bodies in each coding, made here with the encoders.
std::string zlib_coded(const std::string& plain, int window_bits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, plain.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}
std::string gzip_coded(const std::string& plain) {
  return zlib_coded(plain, 15 + 16);
}
std::string brotli_coded(const std::string& plain) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

TEST_F(HttpClientTest, ManyRequestsToOneOriginShareOneConnection) {
  auto certs = test::make_test_certificates({"localhost"}, {"127.0.0.1"});
  for (bool tls : {false, true}) {
    TestServerOptions options{.keep_alive = true};
    if (tls) options.tls = certs;
    TestServer server(options);
    server.route("GET", "/api/v1/me", Route{200, {}, R"({"id":"u1"})"});
    server.route("POST", "/api/v1/notes", Route{201, {}, R"({"ok":true})"});
    HttpClientOptions client_options;
    client_options.allow_plain_loopback = true;
    client_options.tls.extra_ca_pem = certs.ca_pem;
    auto client = make_client(client_options);

    for (int i = 0; i < 20; ++i) {
      HttpRequest request = i % 4 == 3 ? HttpRequest{"POST", server.base_url() + "/api/v1/notes", {}, "{}"}
                                       : HttpRequest{"GET", server.base_url() + "/api/v1/me"};
      auto response = send(client, request);
      ASSERT_TRUE(response.has_value()) << tls << " " << i << ": " << response.error().message;
      EXPECT_EQ(response->status, i % 4 == 3 ? 201u : 200u);
    }
    EXPECT_EQ(server.accepted_connections(), 1u) << tls;
    EXPECT_EQ(client->idle_connections(), 1u) << tls;
    for (const auto& r : server.requests()) EXPECT_EQ(field(r.headers, "Connection"), std::nullopt);
  }
}

// A client may outlive the runtime it was made on (the program ends its runtime before its window's
// parts): its idle connections belong to that runtime's services and go with them, so letting the
// client go later touches nothing that is gone (the sanitizer build sees it if it does).
TEST_F(HttpClientTest, IdleConnectionsGoWithTheContextTheClientOutlives) {
  TestServer server({.keep_alive = true});
  server.route("GET", "/api/v1/me", Route{200, {}, "{}"});
  HttpClientOptions options;
  options.allow_plain_loopback = true;
  std::shared_ptr<HttpClient> client;
  {
    test::AsyncRunner own(1);
    auto made = HttpClient::create(own.executor(), options);
    ASSERT_TRUE(made);
    client = *made;
    auto response = own.run(client->send(HttpRequest{"GET", server.base_url() + "/api/v1/me"}, 5s));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(client->idle_connections(), 1u);
  }
  EXPECT_EQ(client->idle_connections(), 0u);
  client.reset();
}

TEST_F(HttpClientTest, IdleConnectionsAreBoundedInNumberAndAge) {
  TestServer server({.keep_alive = true});
  server.route("GET", "/x", Route{200, {}, "x"});
  struct Case {
    const char* name;
    std::chrono::milliseconds idle_timeout;
    std::chrono::milliseconds max_age;
    bool keep_alive;
    std::size_t connections;  // for 3 requests
  };
  std::size_t before = 0;
  for (auto c : {Case{"reused", 50s, 600s, true, 1}, Case{"idle too long", 0ms, 600s, true, 3},
                 Case{"too old", 50s, 0ms, true, 3}, Case{"keep-alive off", 50s, 600s, false, 3}}) {
    HttpClientOptions options;
    options.allow_plain_loopback = true;
    options.idle_timeout = c.idle_timeout;
    options.max_connection_age = c.max_age;
    options.keep_alive = c.keep_alive;
    auto client = make_client(options);
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(send(client, HttpRequest{"GET", server.base_url() + "/x"})) << c.name;
    EXPECT_EQ(server.accepted_connections() - before, c.connections) << c.name;
    before = server.accepted_connections();
    if (!c.keep_alive) {
      EXPECT_EQ(field(server.requests().back().headers, "Connection"), "close") << c.name;
      EXPECT_EQ(client->idle_connections(), 0u) << c.name;
    }
  }

  // A server that announces a short keep-alive: its connection is not kept past it.
  server.route("GET", "/short", Route{200, {{"Keep-Alive", "timeout=1"}}, "x"});
  auto client = plain_client();
  ASSERT_TRUE(send(client, HttpRequest{"GET", server.base_url() + "/short"}));
  EXPECT_EQ(client->idle_connections(), 0u);
}

// A page's burst of 6 requests finds 6 kept connections the next time.
TEST_F(HttpClientTest, BurstOfSixReusesSixConnections) {
  TestServer server({.keep_alive = true});
  server.route("GET", "/api/v1/patients", Route{.status = 200, .body = "[]", .hold = true});
  auto client = plain_client();
  for (std::size_t burst = 1; burst <= 3; ++burst) {
    std::vector<std::future<std::expected<HttpResponse, NetError>>> pending;
    for (int i = 0; i < 6; ++i)
      pending.push_back(
          runner.start(client->send(HttpRequest{"GET", server.base_url() + "/api/v1/patients"}, 10s)));
    ASSERT_TRUE(server.wait_for_requests(6 * burst, 10s)) << burst;
    server.release_held();
    for (auto& p : pending) {
      ASSERT_EQ(p.wait_for(15s), std::future_status::ready) << burst;
      auto response = p.get();
      ASSERT_TRUE(response.has_value()) << burst << ": " << response.error().message;
    }
    EXPECT_EQ(server.accepted_connections(), 6u) << burst;
    EXPECT_EQ(client->idle_connections(), 6u) << burst;
  }
}

// Device claims come about once a minute: the connection of one is still kept for the next, unless
// the server said it keeps idle connections for less; none is kept to the 75 s of common proxies.
TEST_F(HttpClientTest, IdleConnectionIsKeptAcrossAMinuteUnlessTheServerSaysLess) {
  TestServer server({.keep_alive = true});
  server.route("POST", "/api/v1/devices/claim", Route{200, {}, "{}"});
  server.route("POST", "/short/claim", Route{200, {{"Keep-Alive", "timeout=30"}}, "{}"});
  struct Case {
    const char* path;
    std::chrono::seconds gap;
    bool reused;
  };
  for (auto c : {Case{"/api/v1/devices/claim", 60s, true}, Case{"/api/v1/devices/claim", 74s, false},
                 Case{"/short/claim", 20s, true}, Case{"/short/claim", 60s, false}}) {
    auto clock = std::make_shared<ManualClock>();
    HttpClientOptions options;
    options.allow_plain_loopback = true;
    options.clock = clock;
    auto client = make_client(options);
    HttpRequest claim{"POST", server.base_url() + c.path, {}, "{}"};
    claim.headers.add("Idempotency-Key", "claim");
    const auto before = server.accepted_connections();
    ASSERT_TRUE(send(client, claim)) << c.path;
    clock->advance(c.gap);
    ASSERT_TRUE(send(client, claim)) << c.path;
    EXPECT_EQ(server.accepted_connections() - before, c.reused ? 1u : 2u)
        << c.path << " after " << c.gap.count();
  }
  EXPECT_GE(HttpClientOptions{}.max_idle_per_origin, 6u);
}

TEST_F(HttpClientTest, ConnectionTheServerClosedWhileIdleIsNotUsed) {
  TestServer server({.keep_alive = true, .idle_close = 20ms});
  server.route("GET", "/a", Route{200, {}, "a"});
  server.route("POST", "/report", Route{200, {}, "{}"});
  auto client = plain_client();
  ASSERT_TRUE(send(client, HttpRequest{"GET", server.base_url() + "/a"}));
  ASSERT_TRUE(server.wait_for_closed_connections(1, 5s));
  auto response = send(client, HttpRequest{"POST", server.base_url() + "/report", {}, "{}"});
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(server.accepted_connections(), 2u);
  EXPECT_EQ(server.requests().size(), 2u);
}

// The server closes a kept connection just as the next request arrives on it (a proxy's idle cut):
// a GET, and a write that carries an Idempotency-Key, go again on a new connection, once, and the
// service answers them once; a write without a key, which may not be sent twice, fails with the
// sentence that no answer came, or goes on a new connection when its kept one has been idle.
TEST_F(HttpClientTest, RequestOnAConnectionClosedUnderItIsRetriedOnceOnlyWhenSafe) {
  TestServer server({.keep_alive = true});
  server.route("GET", "/list", Route{.status = 200, .body = "[]", .drop_if_reused = true});
  server.route("POST", "/notes", Route{.status = 201, .body = "{}", .drop_if_reused = true});
  server.route("POST", "/complete", Route{.status = 200, .body = "{}", .drop_if_reused = true});
  auto clock = std::make_shared<ManualClock>();
  HttpClientOptions options;
  options.allow_plain_loopback = true;
  options.clock = clock;
  auto client = make_client(options);
  auto answered = [&](std::string_view method, std::string_view target) {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.method == method && r.target == target && !r.dropped;
    return n;
  };
  auto sent = [&](std::string_view method, std::string_view target) {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.method == method && r.target == target;
    return n;
  };

  ASSERT_TRUE(send(client, HttpRequest{"GET", server.base_url() + "/list"}));
  auto again = send(client, HttpRequest{"GET", server.base_url() + "/list"});
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(again->body, "[]");
  auto log = server.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1].connection, log[0].connection);  // sent on the kept one, which was dropped
  EXPECT_NE(log[2].connection, log[1].connection);  // then once more on a new one
  EXPECT_EQ(answered("GET", "/list"), 2u);

  HttpRequest keyed{"POST", server.base_url() + "/notes", {}, R"({"text":"BP 120/80"})"};
  keyed.headers.add("Idempotency-Key", "note-7f3a");
  auto note = send(client, keyed);
  ASSERT_TRUE(note.has_value()) << note.error().message;
  EXPECT_EQ(note->status, 201u);
  EXPECT_EQ(sent("POST", "/notes"), 2u);
  EXPECT_EQ(answered("POST", "/notes"), 1u);
  for (const auto& r : server.requests())
    if (r.target == "/notes") {
      EXPECT_EQ(field(r.headers, "Idempotency-Key"), "note-7f3a");
      EXPECT_EQ(r.body, R"({"text":"BP 120/80"})");
    }

  // Used a moment ago: the kept connection is taken, the cut meets the write, which is not sent again.
  auto post = send(client, HttpRequest{"POST", server.base_url() + "/complete", {}, R"({"task":"t1"})"});
  ASSERT_FALSE(post.has_value());
  EXPECT_EQ(post.error().kind, NetErrorKind::closed);
  EXPECT_EQ(post.error().message, "The server closed the connection before the service answered.");
  EXPECT_EQ(sent("POST", "/complete"), 1u);
  EXPECT_EQ(answered("POST", "/complete"), 0u);

  // Idle for seconds: the write goes on a new connection of its own and is answered once.
  ASSERT_TRUE(send(client, HttpRequest{"GET", server.base_url() + "/list"}));
  const auto connections = server.accepted_connections();
  ASSERT_EQ(client->idle_connections(), 1u);
  clock->advance(options.unsafe_reuse_window + 1s);
  auto later = send(client, HttpRequest{"POST", server.base_url() + "/complete", {}, R"({"task":"t2"})"});
  ASSERT_TRUE(later.has_value()) << later.error().message;
  EXPECT_EQ(sent("POST", "/complete"), 2u);
  EXPECT_EQ(answered("POST", "/complete"), 1u);
  EXPECT_EQ(server.accepted_connections(), connections + 1);
  EXPECT_EQ(client->idle_connections(), 2u);  // the older one stays for requests that may be repeated
}

TEST_F(HttpClientTest, CodedBodiesAreDecodedAndTheirCodingHeadersRemoved) {
  std::string plain;
  for (int i = 0; i < 5000; ++i) plain += R"({"id":)" + std::to_string(i) + "},";
  struct Case {
    const char* coding;
    std::string body;
  };
  TestServer server({.keep_alive = true});
  auto client = plain_client();
  for (const auto& c : {Case{"gzip", gzip_coded(plain)}, Case{"deflate", zlib_coded(plain, 15)},
                        Case{"br", brotli_coded(plain)}, Case{"identity", plain}}) {
    server.route("GET", "/list", Route{200, {{"Content-Encoding", c.coding}}, c.body});
    auto response = send(client, HttpRequest{"GET", server.base_url() + "/list"});
    ASSERT_TRUE(response.has_value()) << c.coding << ": " << response.error().message;
    EXPECT_EQ(response->body, plain) << c.coding;
    const bool coded = std::string_view(c.coding) != "identity";
    if (coded) {
      EXPECT_EQ(response->headers.find("Content-Encoding"), std::nullopt) << c.coding;
      EXPECT_EQ(response->headers.find("Content-Length"), std::nullopt) << c.coding;
    }
    EXPECT_EQ(field(server.requests().back().headers, "Accept-Encoding"), "gzip, deflate, br");

    std::string streamed;
    auto head =
        runner.run(client->send_streamed(HttpRequest{"GET", server.base_url() + "/list"}, 5s,
                                         [&](std::string_view chunk) -> std::expected<void, NetError> {
                                           streamed.append(chunk);
                                           return {};
                                         }));
    ASSERT_TRUE(head.has_value()) << c.coding << ": " << head.error().message;
    EXPECT_EQ(streamed, plain) << c.coding;
    if (coded) {
      EXPECT_EQ(head->headers.find("Content-Encoding"), std::nullopt) << c.coding;
    }
  }
  EXPECT_EQ(server.accepted_connections(), 1u);

  // A caller that names its own Accept-Encoding gets the body as sent.
  server.route("GET", "/raw", Route{200, {{"Content-Encoding", "gzip"}}, gzip_coded(plain)});
  HttpRequest raw{"GET", server.base_url() + "/raw"};
  raw.headers.add("Accept-Encoding", "gzip");
  auto response = send(client, raw);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->body, gzip_coded(plain));
  EXPECT_EQ(response->headers.find("Content-Encoding"), "gzip");
}

TEST_F(HttpClientTest, DecompressionBombAndBrokenOrUnknownCodingsAreRefused) {
  // 16 MiB that come in a few KiB, against a cap of 1 MiB.
  const std::string zeros(16 * 1024 * 1024, '\0');
  const std::string bomb_gzip = gzip_coded(zeros);
  const std::string bomb_br = brotli_coded(zeros);
  ASSERT_LT(bomb_gzip.size(), 100u * 1024);
  TestServer server;
  server.route("GET", "/bomb-gzip", Route{200, {{"Content-Encoding", "gzip"}}, bomb_gzip});
  server.route("GET", "/bomb-br", Route{200, {{"Content-Encoding", "br"}}, bomb_br});
  server.route("GET", "/garbage", Route{200, {{"Content-Encoding", "gzip"}}, "not gzip at all"});
  server.route("GET", "/cut", Route{200, {{"Content-Encoding", "gzip"}}, gzip_coded("hello").substr(0, 8)});
  server.route("GET", "/zstd", Route{200, {{"Content-Encoding", "zstd"}}, "?"});
  HttpClientOptions options;
  options.allow_plain_loopback = true;
  options.max_decoded_stream_bytes = 1024 * 1024;
  auto client = make_client(options);

  struct Case {
    const char* path;
    NetErrorKind kind;
  };
  for (auto c : {Case{"/bomb-gzip", NetErrorKind::too_large}, Case{"/bomb-br", NetErrorKind::too_large},
                 Case{"/garbage", NetErrorKind::protocol}, Case{"/cut", NetErrorKind::protocol},
                 Case{"/zstd", NetErrorKind::protocol}}) {
    auto whole = send(client, HttpRequest{"GET", server.base_url() + c.path}, 5s, 1024 * 1024);
    ASSERT_FALSE(whole.has_value()) << c.path;
    EXPECT_EQ(whole.error().kind, c.kind) << c.path << ": " << whole.error().message;

    std::size_t delivered = 0;
    auto streamed =
        runner.run(client->send_streamed(HttpRequest{"GET", server.base_url() + c.path}, 5s,
                                         [&](std::string_view chunk) -> std::expected<void, NetError> {
                                           delivered += chunk.size();
                                           return {};
                                         }));
    ASSERT_FALSE(streamed.has_value()) << c.path;
    EXPECT_EQ(streamed.error().kind, c.kind) << c.path;
    EXPECT_LE(delivered, options.max_decoded_stream_bytes) << c.path;
  }
}

// TLS against a server whose certificate comes from a CA made for the test.
class HttpClientTlsTest : public HttpClientTest {
 protected:
  std::shared_ptr<HttpClient> trusting(const test::TestCertificates& certs) {
    HttpClientOptions options;
    options.tls.extra_ca_pem = certs.ca_pem;
    return make_client(options);
  }
};

TEST_F(HttpClientTlsTest, TestCaCertificateWithMatchingNameIsAcceptedAndSniIsSent) {
  auto certs = test::make_test_certificates({"localhost"}, {"127.0.0.1"});
  TestServer server({.tls = certs});
  server.route("GET", "/ok", Route{200, {}, "secure"});
  auto client = trusting(certs);

  auto by_name = send(client, HttpRequest{"GET", server.base_url("localhost") + "/ok"});
  ASSERT_TRUE(by_name.has_value()) << by_name.error().message;
  EXPECT_EQ(by_name->body, "secure");
  auto by_address = send(client, HttpRequest{"GET", server.base_url("127.0.0.1") + "/ok"});
  ASSERT_TRUE(by_address.has_value()) << by_address.error().message;

  auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].sni, "localhost");
  EXPECT_EQ(log[1].sni, "");  // an address is never sent as a server name
}

TEST_F(HttpClientTlsTest, UntrustedOrMismatchedCertificateIsRefused) {
  auto certs = test::make_test_certificates({"localhost"}, {"127.0.0.1"});
  auto other_ca = test::make_test_certificates({"localhost"}, {"127.0.0.1"});
  auto wrong_name = test::make_test_certificates({"other.test"}, {});
  struct Case {
    const char* name;
    test::TestCertificates served;
    std::optional<std::string> trusted_ca;
  };
  std::vector<Case> cases = {
      {"system store only", certs, std::nullopt},
      {"another CA", certs, other_ca.ca_pem},
      {"wrong host name", wrong_name, wrong_name.ca_pem},
  };
  for (auto& c : cases) {
    TestServer server({.tls = c.served});
    server.route("GET", "/ok", Route{});
    HttpClientOptions options;
    options.tls.extra_ca_pem = c.trusted_ca;
    auto response = send(make_client(options), HttpRequest{"GET", server.base_url("localhost") + "/ok"});
    ASSERT_FALSE(response.has_value()) << c.name;
    EXPECT_EQ(response.error().kind, NetErrorKind::tls) << c.name << ": " << response.error().message;
    EXPECT_TRUE(server.requests().empty()) << c.name;
  }
}

TEST_F(HttpClientTlsTest, PlainHttpToATlsPortIsNotMistakenForSuccess) {
  auto certs = test::make_test_certificates();
  TestServer server({.tls = certs});
  auto response =
      send(plain_client(), HttpRequest{"GET", server.base_url("127.0.0.1").replace(0, 5, "http") + "/"}, 2s);
  EXPECT_FALSE(response.has_value());
}

}  // namespace
}  // namespace quorval::core
