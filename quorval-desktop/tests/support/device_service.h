#pragma once

// An in-process stand-in for the service's device API over plain HTTP on 127.0.0.1, for the
// long-poll link: every request (a WebSocket upgrade included) is answered by a handler the test
// gives, which can hold an answer open until the test releases it. Requests are logged in order.
//
// Runs its own io_context on its own thread; every method is safe from any thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "test_server.h"

namespace quorval::test {

struct DeviceAnswer {
  unsigned status = 200;
  std::string body;
  bool hold = false;  // answer only at release_held (or never)
  bool drop = false;  // close the connection without answering
};

class DeviceService {
 public:
  DeviceService();
  ~DeviceService();
  DeviceService(const DeviceService&) = delete;
  DeviceService& operator=(const DeviceService&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:<port>"
  void on_request(std::function<DeviceAnswer(const RecordedRequest&)> handler);
  // Answers every request held at this moment with `answer`; returns how many there were.
  std::size_t release_held(DeviceAnswer answer);
  std::size_t held_count() const;
  bool wait_for_held(std::size_t count, std::chrono::milliseconds timeout) const;

  std::vector<RecordedRequest> requests() const;
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorval::test
