#include "device_service.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace quorval::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Fixed after construction: ioc, acceptor, port. Guarded by mutex: handler, log, held answers. The
// held timers are touched on the server thread only.
struct DeviceService::Impl {
  struct Held {
    explicit Held(asio::io_context& ioc) : timer(ioc, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    std::optional<DeviceAnswer> answer;  // guarded by Impl::mutex
  };

  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::function<DeviceAnswer(const RecordedRequest&)> handler;
  std::vector<RecordedRequest> log;
  std::list<std::shared_ptr<Held>> held;

  template <class Pred>
  bool wait(std::chrono::milliseconds timeout, Pred pred) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, pred);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(tuple_awaitable);
      if (ec) co_return;
      asio::co_spawn(ioc, serve(std::move(socket)), asio::detached);
    }
  }

  // Coroutines hold no reference to the Impl: the io_context, destroyed with the Impl, destroys
  // every suspended one (an answer held forever included), so a reference would keep the Impl
  // alive forever.
  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(16 * 1024 * 1024);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
    (void)n;
    if (ec) co_return;
    auto req = parser.release();
    RecordedRequest rec;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    for (const auto& f : req.base())
      rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    rec.body = req.body();
    rec.websocket = beast::websocket::is_upgrade(req);

    DeviceAnswer answer{404, "not found"};
    std::shared_ptr<Held> hold;
    {
      std::lock_guard lock(mutex);
      if (handler) answer = handler(rec);
      log.push_back(rec);
      if (answer.hold) {
        hold = std::make_shared<Held>(ioc);
        held.push_back(hold);
      }
      changed.notify_all();
    }
    if (hold) {
      co_await hold->timer.async_wait(tuple_awaitable);
      std::lock_guard lock(mutex);
      if (!hold->answer) co_return;
      answer = *hold->answer;
    }
    if (answer.drop) {
      stream.close();
      co_return;
    }
    http::response<http::string_body> res;
    res.result(answer.status);
    res.version(11);
    res.set(http::field::content_type, "application/json");
    res.set(http::field::connection, "close");
    res.body() = answer.body;
    res.prepare_payload();
    co_await http::async_write(stream, res, tuple_awaitable);
    stream.socket().shutdown(tcp::socket::shutdown_send);
  }
};

DeviceService::DeviceService() : impl_(std::make_shared<Impl>()) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_] { impl->ioc.run(); });
}

DeviceService::~DeviceService() {
  impl_->ioc.stop();
  impl_->thread.join();
}

std::string DeviceService::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

void DeviceService::on_request(std::function<DeviceAnswer(const RecordedRequest&)> handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

std::size_t DeviceService::release_held(DeviceAnswer answer) {
  std::list<std::shared_ptr<Impl::Held>> released;
  {
    std::lock_guard lock(impl_->mutex);
    released.swap(impl_->held);
    for (auto& h : released) h->answer = answer;
    impl_->changed.notify_all();
  }
  std::size_t n = released.size();
  asio::post(impl_->ioc, [released = std::move(released)] {
    for (auto& h : released) h->timer.cancel();
  });
  return n;
}

std::size_t DeviceService::held_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->held.size();
}

bool DeviceService::wait_for_held(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] { return impl_->held.size() >= count; });
}

std::vector<RecordedRequest> DeviceService::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

bool DeviceService::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] { return impl_->log.size() >= count; });
}

}  // namespace quorval::test
