// A scriptable peer that speaks the bridge framing: the desktop program's bridge as the host sees it
// (a loopback listener, the connection file, the hello check and the ready reply) and Chrome as the host
// sees it (a child process whose standard streams carry native-messaging frames). Test code only: every
// read takes a deadline, so a silent peer fails a test instead of hanging it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::fake_extension {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
inline Deadline deadline_in(std::chrono::milliseconds d) {
  return Clock::now() + d;
}

enum class PeerError {
  timeout,
  end_of_stream,
  io_error,
  invalid_length,
  hello_refused,
  spawn_failed,
};
std::string_view describe(PeerError e);

inline constexpr std::string_view kBridgeReady = R"({"protocol":1,"type":"quorval.bridge.ready"})";

// One owned file descriptor carrying frames.
class FramedStream {
 public:
  FramedStream() = default;
  explicit FramedStream(int fd) : fd_(fd) {}
  FramedStream(FramedStream&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FramedStream& operator=(FramedStream&& o) noexcept;
  FramedStream(const FramedStream&) = delete;
  FramedStream& operator=(const FramedStream&) = delete;
  ~FramedStream() { close(); }

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }

  // One frame body; a length outside 1..900000 is invalid_length (its body is left unread).
  std::expected<std::string, PeerError> read_frame(Deadline deadline);
  std::expected<std::string, PeerError> read_exact(std::size_t size, Deadline deadline);
  // Everything until the peer closes.
  std::expected<std::string, PeerError> read_to_end(Deadline deadline);
  // Succeeds when the peer closes without sending anything more.
  std::expected<void, PeerError> expect_end(Deadline deadline);

  // A well-formed frame (length from the body).
  std::expected<void, PeerError> write_frame(std::string_view body);
  // Any header, for faulty frames: `length` need not match `body`.
  std::expected<void, PeerError> write_header(std::uint32_t length);
  std::expected<void, PeerError> write_raw(std::string_view bytes);

  void shutdown_write();
  void close();

 private:
  std::expected<void, PeerError> wait_readable(Deadline deadline);
  int fd_ = -1;
};

// The connection file as the desktop program writes it: compact, keys sorted.
std::string connection_file_json(std::string_view address, std::string_view extension_id,
                                 std::string_view token);
// Writes `contents` as <data_home>/Quorval/PlavexBridge/connection.json, creating the folders.
std::expected<void, PeerError> write_connection_file(const std::filesystem::path& data_home,
                                                     std::string_view contents);

// The hello the host must send for an extension id and a token that need no escaping.
std::string expected_hello(std::string_view extension_id, std::string_view token);

// A loopback listener standing in for the desktop program's bridge.
class StandInBridge {
 public:
  static std::expected<StandInBridge, PeerError> listen(int backlog = 8);
  StandInBridge(StandInBridge&&) noexcept = default;
  StandInBridge& operator=(StandInBridge&&) noexcept = default;

  std::uint16_t port() const { return port_; }
  std::string address() const;  // "127.0.0.1:<port>"

  std::expected<FramedStream, PeerError> accept(Deadline deadline);
  // Accepts one connection, reads its first frame and checks it as the desktop program does (protocol
  // 1, the extension id and the token); on success answers with the ready reply. The hello body is
  // returned either way through `hello`, when given.
  std::expected<FramedStream, PeerError> accept_host(std::string_view extension_id, std::string_view token,
                                                     Deadline deadline, std::string* hello = nullptr);

 private:
  explicit StandInBridge(FramedStream listener, std::uint16_t port)
      : listener_(std::move(listener)), port_(port) {}
  FramedStream listener_;
  std::uint16_t port_ = 0;
};

struct ExitStatus {
  bool exited = false;  // false: ended by `signal`
  int code = -1;
  int signal = 0;
  bool operator==(const ExitStatus&) const = default;
};

// A child process (the real host) with its three standard streams in our hands, as Chrome holds them.
class HostProcess {
 public:
  struct Options {
    std::filesystem::path program;
    std::vector<std::string> args;  // after the program name
    std::vector<std::string> env;   // "NAME=value"; nothing else is inherited
  };
  static std::expected<HostProcess, PeerError> start(const Options& options);
  HostProcess(HostProcess&& o) noexcept;
  HostProcess& operator=(HostProcess&&) = delete;
  ~HostProcess();

  FramedStream& in() { return stdin_; }    // write Chrome's frames here
  FramedStream& out() { return stdout_; }  // read the host's frames here
  FramedStream& err() { return stderr_; }
  pid_t pid() const { return pid_; }

  std::expected<ExitStatus, PeerError> wait(Deadline deadline);

 private:
  HostProcess() = default;
  pid_t pid_ = -1;
  FramedStream stdin_, stdout_, stderr_;
};

// The variable that names the folder the host finds Quorval/PlavexBridge under: LOCALAPPDATA on
// Windows, XDG_DATA_HOME elsewhere.
std::string data_home_variable();
// A new empty folder of this user's for one test.
std::filesystem::path make_test_folder();
// A plain TCP connection to 127.0.0.1:`port`.
std::expected<FramedStream, PeerError> connect_loopback(std::uint16_t port);

// Sanitizer settings of the calling process, to hand on to a child started with a clean environment.
// On Windows also what any program needs to start (SystemRoot).
std::vector<std::string> sanitizer_environment();

// tools/local-squatter run as another local user (uid and gid 65534, no groups) through setpriv:
// the attacker's side of the tests, which needs root to start. Its first line is read at start.
class Squatter {
 public:
  static constexpr unsigned kUid = 65534;
  static std::expected<Squatter, PeerError> start(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args, Deadline deadline);
  const std::string& first_line() const { return first_line_; }
  std::expected<std::string, PeerError> read_line(Deadline deadline);
  // Closes its standard input and returns the rest of what it printed.
  std::string finish(Deadline deadline);

 private:
  explicit Squatter(HostProcess process) : process_(std::move(process)) {}
  HostProcess process_;
  std::string first_line_;
};

}  // namespace quorval::fake_extension
