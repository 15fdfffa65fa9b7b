#include "host.hpp"

#include <mutex>
#include <string>

#include "frame_io.hpp"
#include "hello.hpp"
#include "listener_check.hpp"
#include "platform.hpp"

namespace quorval::chrome_host {
namespace {

// The relay thread's frames are in its buffer on the heap; its stack only carries the bounded recursion
// of the JSON check.
constexpr std::size_t kRelayThreadStack = 512 * 1024;

int fail() {
  platform::write_failure_line(kFailureLine);
  return kFailed;
}

// Held for each frame written to standard output: the relay thread writes its refusals there too.
std::mutex g_stdout_lock;

std::string json_string(std::string_view text) {
  // Only ids found by leading_request_id reach here: plain printable ASCII without quotes or escapes.
  return "\"" + std::string(text) + "\"";
}

// A message from the browser too large for the bridge is dropped alone. The desktop program gets an
// error reply for its command (when the message names one), so the caller is answered at once, and the
// extension is told why, so it can send something smaller.
void refuse_oversized(int bridge, std::optional<std::string_view> id) {
  const std::string error = R"({"message":")" + std::string(kMessageTooLarge) + R"("})";
  if (id)
    (void)write_frame(bridge, Channel::socket, R"({"error":)" + error + R"(,"id":)" + json_string(*id) + "}");
  std::string notice = R"({"error":)" + error;
  if (id) notice += R"(,"id":)" + json_string(*id);
  notice += R"(,"type":"quorval.bridge.refused"})";
  std::lock_guard<std::mutex> hold(g_stdout_lock);
  (void)write_frame(platform::standard_output(), Channel::pipe, notice);
}

// Standard input to the bridge. Any ending (Chrome closed the port, a bad frame, a send error) shuts the
// connection down in both directions, which ends the main thread's read and so the program.
void relay_stdin_to_bridge(int bridge) {
  (void)FrameRelay(platform::standard_input(), bridge, Channel::socket, nullptr,
                   [bridge](std::optional<std::string_view> id) { refuse_oversized(bridge, id); })
      .run();
  platform::end_connection(bridge);
}

}  // namespace

std::expected<int, HostError> connect_bridge(const sockaddr_in& address, std::chrono::milliseconds timeout) {
  return platform::connect_tcp(address, timeout);
}

int run_host(int argc, char** argv, const EnvLookup& env) {
  // Binary standard streams; a closed pipe or socket must end the host through its own exit path,
  // never through a signal.
  platform::prepare_process();

  std::optional<std::string_view> caller;
  if (argc > 1) caller = argv[1];
  const auto settings = load_settings(env, caller);
  if (!settings) return fail();

  const auto bridge = connect_bridge(settings->address, kConnectTimeout);
  if (!bridge) return fail();
  // The connection file may be stale and its port taken by another user since: the token goes only
  // to a listener of our own user.
  if (!bridge_listener_is_ours(*bridge, ntohs(settings->address.sin_port))) {
    platform::close_connection(*bridge);
    return fail();
  }

  // The hello goes out before the relay thread exists, so it is always the first frame on the
  // connection; Chrome's frames wait in the pipe meanwhile.
  if (!write_frame(*bridge, Channel::socket, build_hello(settings->extension_id, settings->token))) {
    platform::close_connection(*bridge);
    return fail();
  }
  const int reader = platform::duplicate_connection(*bridge);
  if (reader < 0) {
    platform::close_connection(*bridge);
    return fail();
  }
  widen_pipe(platform::standard_input());
  widen_pipe(platform::standard_output());
  if (!platform::start_detached_thread(relay_stdin_to_bridge, *bridge, kRelayThreadStack))
    return kRelayThreadFailed;

  // Bridge to standard output. The end of the bridge stream or a bad frame ends quietly; only a failed
  // write to Chrome is a failure.
  const HostError end = FrameRelay(reader, platform::standard_output(), Channel::pipe, &g_stdout_lock).run();
  platform::close_connection(reader);
  return end == HostError::write_failed ? fail() : kRelayEnded;
}

}  // namespace quorval::chrome_host
