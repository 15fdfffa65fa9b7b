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

void log_lost_outcome(std::string_view task_id, std::string_view reason) {
  core::logger(kWorkerLogTarget)->warn("device task outcome lost: task {}: {}", task_id, reason);
}

asio::awaitable<ReportOutcome> report_task_outcome(Worker& worker, std::shared_ptr<const Stored> credential,
                                                   std::string task_id, std::string lease_token,
                                                   TaskReport report) {
  auto body = report_body(report, lease_token);
  auto sending = send_task_report(worker, std::move(credential), std::move(task_id),
                                  std::string(report_action(report)), std::move(body));
  co_return co_await std::move(sending);
}

asio::awaitable<ReportOutcome> send_task_report(Worker& worker, std::shared_ptr<const Stored> credential,
                                                std::string task_id, std::string action,
                                                core::JsonValue body) {
  using K = DeviceError::Kind;
  for (core::Duration pause : kReportPauses) {
    if (pause > core::Duration::zero()) {
      auto slept = worker.clock().sleep_for(pause);
      co_await std::move(slept);
    }
    std::vector<std::string> segments{credential->device_id, "tasks", task_id, action};
    auto sent = post_device_request(worker.http_client(), worker.allow_local_dev(), *credential,
                                    std::move(segments), body, kReportTimeout, parse_report_reply);
    auto reply = co_await std::move(sent);
    if (reply) co_return ReportOutcome{ReportEnd::delivered, {}};
    switch (reply.error().kind) {
      case K::CredentialRejected:
        // Not final: the credential may be given again; the caller keeps the report until then.
        co_return ReportOutcome{ReportEnd::credential_rejected, reply.error().text()};
      case K::Forbidden:
      case K::NotFound:
        // The service will not take this report whatever we do: the outcome is lost, and said so.
        log_lost_outcome(task_id, reply.error().text());
        co_return ReportOutcome{ReportEnd::refused, reply.error().text(), true};
      case K::LeaseLost:
        // The service says the task already ended: an earlier send of this report reached it and
        // only its answer was lost. That is a delivery, not a lost outcome.
        if (reply.error().task_ended) co_return ReportOutcome{ReportEnd::delivered, {}};
        // The task went to someone else: the service has its own word on it.
        co_return ReportOutcome{ReportEnd::refused, reply.error().text()};
      default:
        core::logger(kWorkerLogTarget)->info("device task report failed: {}", reply.error().text());
        break;
    }
  }
  co_return ReportOutcome{ReportEnd::given_up, "the service could not be reached"};
}

}  // namespace quorval::worker
