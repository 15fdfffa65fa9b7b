#pragma once

// Shared set-up of the link suites: a runtime, the real network clients of the link, a test worker,
// and waits with deadlines.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/runtime.h"
#include "core/tls.h"
#include "support/fake_link_worker.h"
#include "worker/gateway.h"
#include "worker/link_net.h"

namespace quorval::worker::testing {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kDeadline = 10s;

// The service's device link endpoints.
inline constexpr const char* kConnectPath = "/api/v1/devices/connect";
inline constexpr const char* kPollPath = "/api/v1/devices/poll";

template <class T>
T must_finish(core::Runtime& rt, boost::asio::awaitable<T> task,
              std::chrono::milliseconds deadline = kDeadline) {
  auto r = rt.block_on(std::move(task), deadline);
  if (!r) {
    ADD_FAILURE() << "task did not finish: " << r.error().message;
    throw std::runtime_error("task did not finish");
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

struct LinkHarness {
  // `send_timeout`: how long a send may wait on a peer that stops reading (the gateway's own when none).
  explicit LinkHarness(std::shared_ptr<core::Clock> c,
                       std::optional<std::chrono::milliseconds> send_timeout = std::nullopt)
      : clock(std::move(c)),
        rt(core::Runtime::Options{.worker_threads = 4, .blocking_threads = 2, .clock = clock}),
        http(make_device_http_client(rt.executor(), *clock, true).value()),
        connector(rt.executor(), core::make_tls_client_context({}).value(), true, send_timeout),
        worker(clock, http) {}
  ~LinkHarness() {
    worker.worker_generation().close();
    if (gateway.valid()) (void)gateway.join_blocking(kDeadline);
    rt.shutdown();
  }

  void start_gateway(GatewayOptions options = {.random = [] { return 0.5; }}) {
    gateway = rt.spawn(run_gateway(worker, connector, std::move(options)));
  }
  // Ends the link task: closing the change signal ends it in its next wait.
  bool stop_gateway() {
    worker.worker_generation().close();
    return gateway.join_blocking(kDeadline).has_value();
  }

  std::shared_ptr<core::Clock> clock;
  core::Runtime rt;
  std::shared_ptr<NetDeviceHttpClient> http;
  NetGatewayConnector connector;
  test::FakeLinkWorker worker;
  core::TaskHandle<void> gateway;
};

inline std::string welcome_text(std::string device_id = "dev-1", int heartbeat_s = 30) {
  return R"({"type":"welcome","protocol":1,"device_id":")" + device_id + R"(","heartbeat_s":)" +
         std::to_string(heartbeat_s) + "}";
}

}  // namespace quorval::worker::testing
