// The pages' fetch and the updater against real servers on 127.0.0.1.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/base64.h"
#include "core/json_reader.h"
#include "shell/headless/headless_app.h"
#include "shell/page_http.h"
#include "shell/page_updater.h"
#include "support/minisign_signer.h"
#include "support/temp_dir.h"
#include "support/recording_channel.h"
#include "support/test_server.h"

namespace quorval::shell {
namespace {

using namespace std::chrono_literals;
using headless::RecordedReply;
using test::Route;
using test::RecordingChannel;
using test::TestServer;

core::JsonValue parse(const std::string& text) {
  auto v = core::parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : core::JsonValue();
}

core::JsonValue fetch_args(const std::string& method, const std::string& url, core::JsonValue headers,
                           core::JsonValue body) {
  core::JsonValue request = core::JsonValue::object();
  request.set("method", core::JsonValue(method));
  request.set("url", core::JsonValue(url));
  request.set("headers", std::move(headers));
  request.set("body", std::move(body));
  core::JsonValue args = core::JsonValue::object();
  args.set("request", std::move(request));
  return args;
}

core::JsonValue pair(std::string a, std::string b) {
  return core::JsonValue::array({core::JsonValue(std::move(a)), core::JsonValue(std::move(b))});
}

std::string header(const test::Fields& fields, std::string_view name) {
  for (const auto& [n, v] : fields) {
    std::string lower = n;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == name) return v;
  }
  return {};
}

class PageFetch : public ::testing::Test {
 protected:
  std::shared_ptr<PageHttp> make() {
    PageHttpOptions options;
    options.client.allow_plain_loopback = true;
    auto http = PageHttp::create(runtime_, options);
    EXPECT_TRUE(http.has_value());
    return *http;
  }
  core::Runtime runtime_;
};

TEST(PageRequest, ReadsThePagesRequestAndLeavesTheClientsOwnHeadersOut) {
  auto args =
      fetch_args("PUT", "https://api.quorval.ai/x",
                 core::JsonValue::array({pair("Authorization", "Bearer t"), pair("Content-Length", "3"),
                                         pair("host", "elsewhere"), pair("X-Trace", "1")}),
                 core::JsonValue(core::base64_encode(std::string_view("abc"))));
  auto request = read_page_request(args);
  ASSERT_TRUE(request.has_value()) << request.error();
  EXPECT_EQ(request->method, "PUT");
  EXPECT_EQ(request->url, "https://api.quorval.ai/x");
  EXPECT_EQ(request->body, "abc");
  ASSERT_EQ(request->headers.fields.size(), 2u);
  EXPECT_EQ(request->headers.fields[0].first, "Authorization");
  EXPECT_EQ(request->headers.fields[1].first, "X-Trace");
}

TEST(PageRequest, RefusesMalformedRequestsWithASentence) {
  struct Case {
    const char* name;
    std::string args;
    std::string error;
  } cases[] = {
      {"no request", R"({})", "The request is missing."},
      {"no address", R"({"request":{"method":"GET"}})", "The request has no address."},
      {"headers as an object", R"({"request":{"url":"https://a/","headers":{"a":"b"}}})",
       "The request headers are not a list of pairs."},
      {"a header of three", R"({"request":{"url":"https://a/","headers":[["a","b","c"]]}})",
       "The request headers are not a list of pairs."},
      {"body not base64", R"({"request":{"url":"https://a/","body":"***"}})",
       "The request body is not base64 text."},
      {"method a number", R"({"request":{"url":"https://a/","method":1}})",
       "The request method is not valid."},
  };
  for (const auto& c : cases) {
    auto request = read_page_request(parse(c.args));
    ASSERT_FALSE(request.has_value()) << c.name;
    EXPECT_EQ(request.error(), c.error) << c.name;
  }
}

TEST_F(PageFetch, SendsTheRequestAndStreamsTheReplyToTheChannel) {
  TestServer server;
  std::string big(100000, 'x');
  for (std::size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
  server.route("POST", "/api/v1/notes", Route{201, {{"X-Reply", "yes"}}, big});
  auto http = make();
  auto channel = std::make_shared<RecordingChannel>();
  auto reply = std::make_shared<RecordedReply>();
  http->fetch(fetch_args("POST", server.base_url("localhost") + "/api/v1/notes?draft=1",
                         core::JsonValue::array({pair("Content-Type", "application/json")}),
                         core::JsonValue(core::base64_encode(std::string_view(R"({"n":1})")))),
              channel, reply);

  auto answer = reply->wait(5s);
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->ok) << answer->json;
  auto head = parse(answer->json);
  EXPECT_EQ(head.find("status")->as_unsigned_integer(), 201u);
  EXPECT_EQ(head.find("statusText")->as_string(), "Created");
  EXPECT_GE(head.find("rid")->as_unsigned_integer(), 1u);
  bool saw = false;
  for (const auto& h : head.find("headers")->as_array())
    saw = saw || (h.as_array()[0].as_string() == "X-Reply" && h.as_array()[1].as_string() == "yes");
  EXPECT_TRUE(saw) << answer->json;

  ASSERT_TRUE(channel->wait_for("kind", "end", 5s));
  EXPECT_EQ(channel->body(), big);
  EXPECT_EQ(channel->messages().back().find("kind")->as_string(), "end");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/v1/notes?draft=1");
  EXPECT_EQ(requests[0].body, R"({"n":1})");
  EXPECT_EQ(header(requests[0].headers, "content-type"), "application/json");
  for (int i = 0; i < 100 && http->running() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(http->running(), 0u);
}

TEST_F(PageFetch, AFailureBeforeTheHeadRejectsTheCallAndSendsNoBody) {
  auto http = make();
  // A port nobody listens on: bind one, note it, close it.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/", "Could not connect to 127.0.0.1:"},
      {"http://example.com/", ""},  // plain http leaves the machine: refused before any connection
  };
  for (const auto& c : cases) {
    auto channel = std::make_shared<RecordingChannel>();
    auto reply = std::make_shared<RecordedReply>();
    http->fetch(fetch_args("GET", c.url, core::JsonValue::array(), core::JsonValue()), channel, reply);
    auto answer = reply->wait(5s);
    ASSERT_TRUE(answer.has_value()) << c.url;
    EXPECT_FALSE(answer->ok) << c.url;
    EXPECT_NE(answer->json.find(c.error), std::string::npos) << answer->json;
    EXPECT_TRUE(channel->messages().empty()) << c.url;
  }
}

// A server that sends the head and part of a body, then holds the rest: the page must see the head
// before the body ends, and a cancel must end the request.
class HoldingServer {
 public:
  HoldingServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      connection_ = c;
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst";
      (void)::send(c, head.data(), head.size(), MSG_NOSIGNAL);
      // Holds until the client goes away.
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      {
        std::lock_guard lock(mutex_);
        closed_ = true;
      }
      cv_.notify_all();
      ::close(c);
    });
  }
  ~HoldingServer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (int c = connection_.load(); c >= 0) ::shutdown(c, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/stream"; }
  bool wait_closed(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return closed_; });
  }

 private:
  int listener_ = -1;
  std::atomic<int> connection_{-1};
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool closed_ = false;
};

TEST_F(PageFetch, TheHeadArrivesBeforeTheBodyEndsAndCancelEndsTheRequest) {
  HoldingServer server;
  auto http = make();
  auto channel = std::make_shared<RecordingChannel>();
  auto reply = std::make_shared<RecordedReply>();
  http->fetch(fetch_args("GET", server.url(), core::JsonValue::array(), core::JsonValue()), channel, reply);
  auto answer = reply->wait(5s);
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->ok) << answer->json;
  ASSERT_TRUE(channel->wait_for("kind", "chunk", 5s));
  EXPECT_EQ(channel->body(), "first");

  http->cancel(parse(answer->json).find("rid")->as_unsigned_integer());
  EXPECT_TRUE(server.wait_closed(5s)) << "the connection is closed when the page cancels";
  ASSERT_TRUE(channel->wait_for("kind", "error", 5s));
  for (int i = 0; i < 100 && http->running() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(http->running(), 0u);
  http->cancel(12345);  // unknown ids are ignored
}

// A hung upstream: the head never comes, so the page has no id yet. Its own key cancels the request
// at once, the call is answered, and the connection is closed (not left for the service to answer).
TEST_F(PageFetch, ThePagesKeyCancelsARequestBeforeItsHeadAndEvenBeforeItArrives) {
  TestServer server;
  server.route("GET", "/api/v1/health", Route{.hold = true});
  auto http = make();
  auto channel = std::make_shared<RecordingChannel>();
  auto reply = std::make_shared<RecordedReply>();
  auto args =
      fetch_args("GET", server.base_url() + "/api/v1/health", core::JsonValue::array(), core::JsonValue());
  args.set("cancelKey", core::JsonValue("k-1"));
  http->fetch(args, channel, reply);
  ASSERT_TRUE(server.wait_for_requests(1, 5s));
  http->cancel_key("k-1");
  auto answer = reply->wait(5s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->ok);
  EXPECT_NE(answer->json.find("cancelled"), std::string::npos) << answer->json;
  // The held answer goes out only now: the cancelled request's connection is already closed, so
  // the server's write finds nobody and it ends at once.
  server.release_held();
  EXPECT_TRUE(server.wait_for_closed_connections(1, 3s)) << "the held connection is closed";
  for (int i = 0; i < 100 && http->running() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(http->running(), 0u);

  // A cancel that overtook its request: the request is refused without being sent.
  http->cancel_key("k-2");
  auto late =
      fetch_args("GET", server.base_url() + "/api/v1/health", core::JsonValue::array(), core::JsonValue());
  late.set("cancelKey", core::JsonValue("k-2"));
  auto late_reply = std::make_shared<RecordedReply>();
  http->fetch(late, std::make_shared<RecordingChannel>(), late_reply);
  auto late_answer = late_reply->wait(5s);
  ASSERT_TRUE(late_answer.has_value());
  EXPECT_FALSE(late_answer->ok);
  EXPECT_EQ(server.requests().size(), 1u);
}

// ---- updater ----

class RecordingInstaller final : public config::PackageInstaller {
 public:
  std::expected<void, std::string> install(std::string_view package, std::string_view mode) override {
    std::lock_guard lock(mutex_);
    installed.emplace_back(package);
    modes.emplace_back(mode);
    return {};
  }
  std::mutex mutex_;
  std::vector<std::string> installed;
  std::vector<std::string> modes;
};

// The release signing names the version it signs in the trusted comment.
constexpr std::string_view kSignedComment = "timestamp:1760000000\tfile:quorval.tar.gz\tversion:26.170.0";

class Updater : public ::testing::Test {
 protected:
  std::shared_ptr<PageUpdater> make(const std::string& feed_base) {
    PageUpdaterOptions options;
    options.settings.endpoints = {feed_base +
                                  "/api/v1/desktop-updates/{{target}}/{{arch}}/{{current_version}}"};
    options.settings.pubkey = signer_.public_key_setting();
    options.settings.windows_install_mode = "passive";
    options.current_version = "26.163.0";
    options.target = {"linux", "x86_64"};
    options.client.allow_plain_loopback = true;
    auto made = PageUpdater::create(runtime_, options, installer_);
    EXPECT_TRUE(made.has_value());
    return *made;
  }
  std::string release(const std::string& package_url, const std::string& signature) {
    return R"({"version":"26.170.0","notes":"Faster start.","pub_date":"2026-12-01T00:00:00Z","platforms":{"linux-x86_64":{"url":")" +
           package_url + R"(","signature":")" + signature + R"("}}})";
  }
  std::optional<RecordedReply::Answer> check(PageUpdater& updater) {
    auto reply = std::make_shared<RecordedReply>();
    updater.check(reply);
    return reply->wait(5s);
  }
  std::optional<RecordedReply::Answer> install(PageUpdater& updater,
                                               std::shared_ptr<RecordingChannel> progress) {
    auto reply = std::make_shared<RecordedReply>();
    updater.download_and_install(progress, reply);
    return reply->wait(5s);
  }

  config::testing::MinisignSigner signer_;
  std::shared_ptr<RecordingInstaller> installer_ = std::make_shared<RecordingInstaller>();
  core::Runtime runtime_;
};

TEST_F(Updater, NoContentIsNoUpdateAndNothingCanBeInstalled) {
  TestServer server;
  server.route("GET", "/api/v1/desktop-updates/linux/x86_64/26.163.0", Route{204, {}, ""});
  auto updater = make(server.base_url());
  auto answer = check(*updater);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->json, "null");
  auto installed = install(*updater, std::make_shared<RecordingChannel>());
  ASSERT_TRUE(installed.has_value());
  EXPECT_FALSE(installed->ok);
  EXPECT_TRUE(installer_->installed.empty());
}

TEST_F(Updater, AFoundReleaseIsDownloadedWithProgressAndInstalledWhenItsSignatureVerifies) {
  TestServer server;
  std::string package(50000, 'p');
  server.route("GET", "/pkg/quorval", Route{200, {}, package});
  server.route("GET", "/api/v1/desktop-updates/linux/x86_64/26.163.0",
               Route{200,
                     {{"Content-Type", "application/json"}},
                     release(server.base_url() + "/pkg/quorval", signer_.sign(package, true, kSignedComment))});
  auto updater = make(server.base_url());
  auto answer = check(*updater);
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->ok) << answer->json;
  auto found = parse(answer->json);
  EXPECT_EQ(found.find("version")->as_string(), "26.170.0");
  EXPECT_EQ(found.find("body")->as_string(), "Faster start.");

  auto progress = std::make_shared<RecordingChannel>();
  auto installed = install(*updater, progress);
  ASSERT_TRUE(installed.has_value());
  ASSERT_TRUE(installed->ok) << installed->json;
  ASSERT_EQ(installer_->installed.size(), 1u);
  EXPECT_EQ(installer_->installed[0], package);
  EXPECT_EQ(installer_->modes[0], "passive");

  auto events = progress->messages();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().find("event")->as_string(), "Started");
  EXPECT_EQ(events.front().find("data")->find("contentLength")->as_unsigned_integer(), package.size());
  std::uint64_t total = 0;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].find("event")->as_string(), "Progress");
    total += events[i].find("data")->find("chunkLength")->as_unsigned_integer();
  }
  EXPECT_EQ(total, package.size());
  EXPECT_EQ(events.back().find("event")->as_string(), "Finished");
}

TEST_F(Updater, FailuresReachThePageAndInstallNothing) {
  struct Case {
    const char* name;
    unsigned feed_status;
    bool tamper;  // the package served differs from the one signed
    unsigned package_status;
    std::string error;  // part of the sentence
  } cases[] = {
      {"feed fails", 500, false, 200, "The update server answered with status 500."},
      {"package signed for other bytes", 200, true, 200, "signature"},
      {"package missing", 200, false, 404, "The update download answered with status 404."},
  };
  for (const auto& c : cases) {
    TestServer server;
    std::string package = "the new program";
    server.route("GET", "/pkg/quorval", Route{c.package_status, {}, c.tamper ? package + "!" : package});
    server.route(
        "GET", "/api/v1/desktop-updates/linux/x86_64/26.163.0",
        Route{c.feed_status, {}, release(server.base_url() + "/pkg/quorval", signer_.sign(package, true, kSignedComment))});
    auto updater = make(server.base_url());
    auto answer = check(*updater);
    ASSERT_TRUE(answer.has_value()) << c.name;
    std::string failure = answer->json;
    if (answer->ok) {
      auto installed = install(*updater, std::make_shared<RecordingChannel>());
      ASSERT_TRUE(installed.has_value()) << c.name;
      EXPECT_FALSE(installed->ok) << c.name;
      failure = installed->json;
    }
    EXPECT_NE(failure.find(c.error), std::string::npos) << c.name << ": " << failure;
    EXPECT_TRUE(installer_->installed.empty()) << c.name;
  }
}

TEST_F(Updater, AProgramFromTheSystemPackageSendsUpdatesToThePackageManager) {
  TestServer server;  // no route: a request would fail with another sentence
  PageUpdaterOptions options;
  options.settings.endpoints = {server.base_url() + "/api/v1/desktop-updates/{{target}}"};
  options.settings.pubkey = signer_.public_key_setting();
  options.client.allow_plain_loopback = true;
  options.package_managed = true;
  auto updater = PageUpdater::create(runtime_, options, installer_);
  ASSERT_TRUE(updater.has_value());
  for (auto answer : {check(**updater), install(**updater, std::make_shared<RecordingChannel>())}) {
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->ok);
    EXPECT_NE(answer->json.find(kPackageManagedUpdates), std::string::npos) << answer->json;
  }
  EXPECT_TRUE(installer_->installed.empty());
}

TEST(ExecutableInstall, OnlyAProgramUnderUsrBelongsToThePackageManager) {
  struct Case {
    const char* path;
    bool managed;
  } cases[] = {
      {"/usr/lib/quorval/quorval-desktop", true},
      {"/usr/bin/quorval-desktop", true},
      {"/usr/local/bin/quorval-desktop", false},  // installed by hand
      {"/home/ana/quorval/build/bin/quorval-desktop", false},
      {"/usr/../home/ana/quorval-desktop", false},
      {"/usrx/bin/quorval-desktop", false},
      {"usr/bin/quorval-desktop", false},
  };
  for (const auto& c : cases) EXPECT_EQ(installed_by_package_manager(c.path), c.managed) << c.path;
}

TEST(ExecutableInstall, ReplacesTheProgramFileWholeAndExecutable) {
  testing::TempDir dir;
  auto target = dir.path() / "quorval-desktop";
  std::ofstream(target) << "old program";
  ExecutableInstaller installer(target);
  ASSERT_TRUE(installer.install("new program", "passive").has_value());
  std::stringstream read;
  read << std::ifstream(target).rdbuf();
  EXPECT_EQ(read.str(), "new program");
  EXPECT_EQ(std::filesystem::status(target).permissions(), static_cast<std::filesystem::perms>(0755));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1u) << "no staged file is left behind";

  ExecutableInstaller missing(dir.path() / "nothing-here");
  auto refused = missing.install("x", "passive");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("The update could not be installed: ")) << refused.error();
}

}  // namespace
}  // namespace quorval::shell
