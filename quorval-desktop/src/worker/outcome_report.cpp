#include "worker/outcome_report.h"

#include "core/logging.h"
#include "worker/device_api.h"
#include "worker/device_records.h"
#include "worker/worker.h"

namespace quorval::worker {

namespace asio = boost::asio;

std::string_view report_action(const TaskReport& report) noexcept {
  switch (report.index()) {
    case 0:
      return "complete";
    case 1:
      return "fail";
    default:
      return "yield";
  }
}

core::JsonValue report_body(const TaskReport& report, std::string_view lease_token) {
  core::JsonValue body = core::JsonValue::object();
  body.set("lease_token", lease_token);
  if (const auto* c = std::get_if<report::Complete>(&report)) {
    // A result read in keyed order is written in the sorted form like every other body.
    body.set("result", c->result.canonical());
  } else if (const auto* f = std::get_if<report::Fail>(&report)) {
    core::JsonValue error = core::JsonValue::object();
    error.set("code", f->code);
    error.set("message", f->message);
    body.set("error", std::move(error));
    body.set("outcome", f->outcome);
  } else if (const auto* y = std::get_if<report::Yield>(&report)) {
    body.set("reason", y->reason);
  }
  return body;
}

asio::awaitable<bool> report_task_outcome(Worker& worker, std::shared_ptr<const Stored> credential,
                                          std::string task_id, std::string lease_token, TaskReport report) {
  using K = DeviceError::Kind;
  const core::JsonValue body = report_body(report, lease_token);
  const std::string action(report_action(report));
  for (core::Duration pause : kReportPauses) {
    if (pause > core::Duration::zero()) {
      auto slept = worker.clock().sleep_for(pause);
      co_await std::move(slept);
    }
    std::vector<std::string> segments{credential->device_id, "tasks", task_id, action};
    auto sent = post_device_request(worker.http_client(), worker.allow_local_dev(), *credential,
                                    std::move(segments), body, kReportTimeout, parse_report_reply);
    auto reply = co_await std::move(sent);
    if (reply) co_return true;
    switch (reply.error().kind) {
      case K::CredentialRejected:
      case K::Forbidden:
      case K::NotFound:
      case K::LeaseLost:
        // Final: the service will not take this report whatever we do, so the caller may forget it.
        co_return true;
      default:
        core::logger(kWorkerLogTarget)->info("device task report failed: {}", reply.error().text());
        break;
    }
  }
  co_return false;
}

}  // namespace quorval::worker
