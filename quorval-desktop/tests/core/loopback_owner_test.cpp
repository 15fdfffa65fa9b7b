// The program's loopback clients send nothing to a listener that is not clearly their own user's,
// however the kernel's answer reads: a listener of root seen by an ordinary user is refused as well.
#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/http_client.h"
#include "support/async_runner.h"
#include "support/test_server.h"

namespace quorval::core {
namespace {

using namespace std::chrono_literals;

// What the child, an ordinary user, saw of its request: 0 answered, 3 refused with the sentence for
// another user's listener, 4 anything else.
int request_as_second_user(std::uint16_t port) {
  if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
      ::setresuid(65534, 65534, 65534) != 0)
    return 5;
  test::AsyncRunner runner(1);
  HttpClientOptions options;
  options.allow_plain_loopback = true;
  auto client = HttpClient::create(runner.executor(), options);
  if (!client) return 6;
  HttpRequest request{"GET", "http://127.0.0.1:" + std::to_string(port) + "/api/v1/me"};
  request.headers.add("Authorization", "Bearer secret-token");
  auto response = runner.run((*client)->send(std::move(request), 5s, std::nullopt));
  if (response) return 0;
  const std::string sentence =
      "The service at 127.0.0.1:" + std::to_string(port) + " on this computer belongs to another user.";
  return response.error().kind == NetErrorKind::connect && response.error().message == sentence ? 3 : 4;
}

TEST(LoopbackOwner, AnOrdinaryUserSendsNothingToRootsListener) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the client as a second user";
  // The child is forked before any thread exists (the server's among them): a fork of a threaded
  // process may inherit a lock another thread held, the allocator's under a sanitizer.
  int port_pipe[2];
  ASSERT_EQ(::pipe(port_pipe), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(port_pipe[1]);
    std::uint16_t port = 0;
    pollfd ready{port_pipe[0], POLLIN, 0};
    if (::poll(&ready, 1, 20000) != 1 || ::read(port_pipe[0], &port, sizeof port) != sizeof port) ::_exit(7);
    ::_exit(request_as_second_user(port));
  }
  ::close(port_pipe[0]);
  test::TestServer server;
  server.route("GET", "/api/v1/me", test::Route{200, {}, "root's"});
  const std::uint16_t port = server.port();
  ASSERT_EQ(::write(port_pipe[1], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(port_pipe[1]);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  pid_t done = 0;
  while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  if (done == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the client did not finish";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace quorval::core
