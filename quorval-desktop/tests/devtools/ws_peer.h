#pragma once

// A WebSocket server on 127.0.0.1 that a test drives message by message: it stands in for Chrome's
// DevTools endpoint and for the service's relay. Each accepted connection is handed to the test,
// which reads what the program sent and answers as it likes. Everything runs on one io_context
// thread of the peer; every wait of the test has a deadline.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace quorval::testing {

using namespace std::chrono_literals;

class WsPeerConnection {
 public:
  struct Impl;
  explicit WsPeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // The request target of the upgrade ("/devtools/browser/…").
  std::string target() const;
  // The next text the program sent, or none when the deadline passed or the connection ended.
  std::optional<std::string> receive(std::chrono::milliseconds deadline = 5s);
  void send(std::string text);
  void send_binary(std::string data);
  void ping(std::string payload);
  // A close frame with a normal status.
  void close();
  // Drops the TCP connection without a close frame.
  void drop();
  // True once the connection has ended (the program closed or dropped it).
  bool wait_ended(std::chrono::milliseconds deadline = 5s);
  // The pongs received, in order.
  std::vector<std::string> pongs() const;
  bool wait_pongs(std::size_t count, std::chrono::milliseconds deadline = 5s);

 private:
  std::shared_ptr<Impl> impl_;
};

class WsPeer {
 public:
  WsPeer();
  ~WsPeer();
  WsPeer(const WsPeer&) = delete;
  WsPeer& operator=(const WsPeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const;
  // New connections wait before their upgrade is answered until release() (a browser's prompt).
  void hold_upgrades(bool hold);
  // The next accepted connection.
  std::optional<WsPeerConnection> accept(std::chrono::milliseconds deadline = 5s);
  // Connections whose TCP connection arrived (also those held before their upgrade).
  std::size_t tcp_connections() const;

  struct Shared;

 private:
  void start_accept();
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace quorval::testing
