#include "devtools/ws_peer.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace quorval::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsPeerConnection::Impl : std::enable_shared_from_this<WsPeerConnection::Impl> {
  explicit Impl(tcp::socket socket) : ws(std::move(socket)) {}

  websocket::stream<tcp::socket> ws;
  beast::flat_buffer buffer;
  beast::http::request<beast::http::string_body> request;
  beast::flat_buffer request_buffer;
  std::string target_path;
  std::deque<std::pair<bool, std::string>> outbox;  // (binary, data); touched on the io thread only
  bool writing = false;

  mutable std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> inbox;   // guarded by mutex
  std::vector<std::string> pongs;  // guarded by mutex
  bool ended = false;              // guarded by mutex

  void mark_ended() {
    std::lock_guard lock(mutex);
    ended = true;
    cv.notify_all();
  }

  void read_loop() {
    ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->mark_ended();
        return;
      }
      {
        std::lock_guard lock(self->mutex);
        self->inbox.push_back(beast::buffers_to_string(self->buffer.data()));
        self->cv.notify_all();
      }
      self->buffer.consume(self->buffer.size());
      self->read_loop();
    });
  }

  void write_next() {
    if (writing || outbox.empty()) return;
    writing = true;
    ws.binary(outbox.front().first);
    ws.async_write(asio::buffer(outbox.front().second),
                   [self = shared_from_this()](beast::error_code, std::size_t) {
                     self->outbox.pop_front();
                     self->writing = false;
                     self->write_next();
                   });
  }
};

struct WsPeer::Shared {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::shared_ptr<WsPeerConnection::Impl>> accepted;  // guarded by mutex
  std::vector<std::shared_ptr<WsPeerConnection::Impl>> held;     // guarded by mutex
  std::vector<std::shared_ptr<WsPeerConnection::Impl>> all;      // guarded by mutex
  bool hold = false;                                             // guarded by mutex
  std::size_t tcp = 0;                                           // guarded by mutex
};

namespace {

void upgrade(std::shared_ptr<WsPeerConnection::Impl> conn, std::shared_ptr<WsPeer::Shared> shared) {
  conn->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  conn->ws.read_message_max(64 * 1024 * 1024);
  conn->ws.control_callback(
      [weak = std::weak_ptr(conn)](websocket::frame_type kind, beast::string_view payload) {
        auto self = weak.lock();
        if (!self || kind != websocket::frame_type::pong) return;
        std::lock_guard lock(self->mutex);
        self->pongs.emplace_back(payload.data(), payload.size());
        self->cv.notify_all();
      });
  conn->ws.async_accept(conn->request, [conn, shared](beast::error_code ec) {
    if (ec) {
      conn->mark_ended();
      return;
    }
    {
      std::lock_guard lock(shared->mutex);
      shared->accepted.push_back(conn);
      shared->cv.notify_all();
    }
    conn->read_loop();
  });
}

}  // namespace

WsPeer::WsPeer() : acceptor_(io_), shared_(std::make_shared<Shared>()) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  start_accept();
  thread_ = std::thread([this] { io_.run(); });
}

WsPeer::~WsPeer() {
  asio::post(io_, [this] {
    beast::error_code ec;
    acceptor_.close(ec);
    std::lock_guard lock(shared_->mutex);
    for (auto& c : shared_->all) {
      beast::get_lowest_layer(c->ws).close(ec);
    }
  });
  io_.stop();
  thread_.join();
}

std::string WsPeer::url(const std::string& path, const std::string& host) const {
  return "ws://" + host + ":" + std::to_string(port_) + path;
}

void WsPeer::start_accept() {
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;
    auto conn = std::make_shared<WsPeerConnection::Impl>(std::move(socket));
    bool hold = false;
    {
      std::lock_guard lock(shared_->mutex);
      ++shared_->tcp;
      shared_->all.push_back(conn);
      hold = shared_->hold;
      if (hold) shared_->held.push_back(conn);
      shared_->cv.notify_all();
    }
    auto shared = shared_;
    beast::http::async_read(beast::get_lowest_layer(conn->ws), conn->request_buffer, conn->request,
                            [conn, shared, hold](beast::error_code rec, std::size_t) {
                              if (rec) {
                                conn->mark_ended();
                                return;
                              }
                              conn->target_path = std::string(conn->request.target());
                              if (!hold) upgrade(conn, shared);
                            });
    start_accept();
  });
}

void WsPeer::hold_upgrades(bool hold) {
  std::vector<std::shared_ptr<WsPeerConnection::Impl>> released;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->hold = hold;
    if (!hold) released.swap(shared_->held);
  }
  for (auto& conn : released) {
    asio::post(io_, [conn, shared = shared_] {
      if (!conn->target_path.empty()) upgrade(conn, shared);
    });
  }
}

std::optional<WsPeerConnection> WsPeer::accept(std::chrono::milliseconds deadline) {
  std::unique_lock lock(shared_->mutex);
  if (!shared_->cv.wait_for(lock, deadline, [&] { return !shared_->accepted.empty(); })) return std::nullopt;
  auto conn = shared_->accepted.front();
  shared_->accepted.pop_front();
  return WsPeerConnection(conn);
}

std::size_t WsPeer::tcp_connections() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->tcp;
}

std::string WsPeerConnection::target() const {
  return impl_->target_path;
}

std::optional<std::string> WsPeerConnection::receive(std::chrono::milliseconds deadline) {
  std::unique_lock lock(impl_->mutex);
  impl_->cv.wait_for(lock, deadline, [&] { return !impl_->inbox.empty() || impl_->ended; });
  if (impl_->inbox.empty()) return std::nullopt;
  auto text = std::move(impl_->inbox.front());
  impl_->inbox.pop_front();
  return text;
}

void WsPeerConnection::send(std::string text) {
  asio::post(impl_->ws.get_executor(), [impl = impl_, text = std::move(text)]() mutable {
    impl->outbox.emplace_back(false, std::move(text));
    impl->write_next();
  });
}

void WsPeerConnection::send_binary(std::string data) {
  asio::post(impl_->ws.get_executor(), [impl = impl_, data = std::move(data)]() mutable {
    impl->outbox.emplace_back(true, std::move(data));
    impl->write_next();
  });
}

void WsPeerConnection::ping(std::string payload) {
  asio::post(impl_->ws.get_executor(), [impl = impl_, payload = std::move(payload)] {
    impl->ws.async_ping(websocket::ping_data(payload.c_str()), [impl](beast::error_code) {});
  });
}

void WsPeerConnection::close() {
  asio::post(impl_->ws.get_executor(), [impl = impl_] {
    impl->ws.async_close(websocket::close_code::normal, [impl](beast::error_code) {});
  });
}

void WsPeerConnection::drop() {
  asio::post(impl_->ws.get_executor(), [impl = impl_] {
    beast::error_code ec;
    beast::get_lowest_layer(impl->ws).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(impl->ws).close(ec);
  });
}

bool WsPeerConnection::wait_ended(std::chrono::milliseconds deadline) {
  std::unique_lock lock(impl_->mutex);
  return impl_->cv.wait_for(lock, deadline, [&] { return impl_->ended; });
}

std::vector<std::string> WsPeerConnection::pongs() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pongs;
}

}  // namespace quorval::testing

namespace quorval::testing {
bool WsPeerConnection::wait_pongs(std::size_t count, std::chrono::milliseconds deadline) {
  std::unique_lock lock(impl_->mutex);
  return impl_->cv.wait_for(lock, deadline, [&] { return impl_->pongs.size() >= count; });
}
}  // namespace quorval::testing
