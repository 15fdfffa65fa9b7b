// What the stand-in peers do alike on every platform: frames over a stream, the bridge's files and
// hello. The streams' reads and writes and the processes are in each platform's own file.
#include <quorval/bridge_frame.hpp>
#include <string>

#include "fake_extension/peer.hpp"

namespace quorval::fake_extension {

std::string_view describe(PeerError e) {
  switch (e) {
    case PeerError::timeout:
      return "timed out";
    case PeerError::end_of_stream:
      return "end of stream";
    case PeerError::io_error:
      return "I/O error";
    case PeerError::invalid_length:
      return "invalid frame length";
    case PeerError::hello_refused:
      return "hello refused";
    case PeerError::spawn_failed:
      return "cannot start the program";
  }
  return "unknown";
}

FramedStream& FramedStream::operator=(FramedStream&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

std::expected<std::string, PeerError> FramedStream::read_frame(Deadline deadline) {
  auto header = read_exact(bridge_frame::kHeaderSize, deadline);
  if (!header) return std::unexpected(header.error());
  bridge_frame::Header bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>((*header)[i]);
  const std::uint32_t length = bridge_frame::decode_length(bytes);
  if (!bridge_frame::is_valid_length(length)) return std::unexpected(PeerError::invalid_length);
  return read_exact(length, deadline);
}

std::expected<void, PeerError> FramedStream::expect_end(Deadline deadline) {
  auto rest = read_to_end(deadline);
  if (!rest) return std::unexpected(rest.error());
  if (!rest->empty()) return std::unexpected(PeerError::io_error);
  return {};
}

std::expected<void, PeerError> FramedStream::write_header(std::uint32_t length) {
  const auto header = bridge_frame::encode_length(length);
  return write_raw({reinterpret_cast<const char*>(header.data()), header.size()});
}

std::expected<void, PeerError> FramedStream::write_frame(std::string_view body) {
  // Header and body in one write, so a small frame is one segment and never waits on a delayed ACK.
  const auto header = bridge_frame::encode_length(static_cast<std::uint32_t>(body.size()));
  std::string frame(reinterpret_cast<const char*>(header.data()), header.size());
  frame.append(body);
  return write_raw(frame);
}

std::string connection_file_json(std::string_view address, std::string_view extension_id,
                                 std::string_view token) {
  std::string out = "{\"address\":\"";
  out += address;
  out += "\",\"extension_id\":\"";
  out += extension_id;
  out += "\",\"protocol\":1,\"token\":\"";
  out += token;
  out += "\"}";
  return out;
}

std::string expected_hello(std::string_view extension_id, std::string_view token) {
  std::string out = "{\"extension_id\":\"";
  out += extension_id;
  out += "\",\"protocol\":1,\"token\":\"";
  out += token;
  out += "\"}";
  return out;
}

std::string StandInBridge::address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

std::expected<FramedStream, PeerError> StandInBridge::accept_host(std::string_view extension_id,
                                                                  std::string_view token, Deadline deadline,
                                                                  std::string* hello) {
  auto conn = accept(deadline);
  if (!conn) return std::unexpected(conn.error());
  auto first = conn->read_frame(deadline);
  if (!first) return std::unexpected(first.error());
  if (hello != nullptr) *hello = *first;
  // The desktop program compares parsed values; the host always writes this exact compact form, so a
  // byte comparison is the stricter check here.
  if (*first != expected_hello(extension_id, token)) return std::unexpected(PeerError::hello_refused);
  if (auto w = conn->write_frame(kBridgeReady); !w) return std::unexpected(w.error());
  return std::move(*conn);
}

HostProcess::HostProcess(HostProcess&& o) noexcept
    : pid_(o.pid_),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)) {
  o.pid_ = -1;
}

}  // namespace quorval::fake_extension
