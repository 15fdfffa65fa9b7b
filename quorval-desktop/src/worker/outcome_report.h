#pragma once

// Outcome reports: how a device task ended, told to the service. Used by the supervisor at the end of
// every run that has something to say, and by the scheduler for tasks it hands straight back.
//
// A report takes no lock of the worker: it reads only what is fixed after construction (the HTTP
// client, the local-address flag, the clock) and the credential snapshot it is given.

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/clock.h"
#include "core/json_value.h"
#include "worker/link_types.h"

namespace quorval::worker {

class Worker;

namespace report {
struct Complete {
  core::JsonValue result;
  friend bool operator==(const Complete&, const Complete&) = default;
};
struct Fail {
  std::string code;
  std::string message;
  std::string outcome;  // "failed" or "uncertain"
  friend bool operator==(const Fail&, const Fail&) = default;
};
struct Yield {
  std::string reason;  // "busy", "shutdown", "signed_out" ...
  friend bool operator==(const Yield&, const Yield&) = default;
};
}  // namespace report

struct TaskReport : std::variant<report::Complete, report::Fail, report::Yield> {
  using variant::variant;
};

// "complete", "fail" or "yield": the last path segment of the report's address.
std::string_view report_action(const TaskReport& report) noexcept;

// The body: one object with its keys (and those of every object inside the result) in ascending order.
core::JsonValue report_body(const TaskReport& report, std::string_view lease_token);

// The pause before each attempt.
inline constexpr core::Duration kReportPauses[] = {std::chrono::seconds(0), std::chrono::seconds(1),
                                                   std::chrono::seconds(3)};

// How a report ended.
enum class ReportEnd : std::uint8_t {
  delivered,            // the service took it
  refused,              // forbidden, not found, lease lost or a refused address: no retry changes that
  credential_rejected,  // 401: the service does not take this device's credential now
  given_up,             // three attempts failed in a way a later one might pass
};

struct ReportOutcome {
  ReportEnd end = ReportEnd::delivered;
  std::string reason;   // the class's text when the service did not take the report
  bool logged = false;  // the loss of the outcome has been logged already
};

// Sends the report, with up to three attempts. Every attempt that failed in a way that might pass
// later (protocol unsupported, a server error, the network) is logged at info as "device task report
// failed: " and the class's text; a 403 or 404 is logged with the task id and why, as the outcome is
// lost then. Nothing else is logged here.
boost::asio::awaitable<ReportOutcome> report_task_outcome(Worker& worker,
                                                          std::shared_ptr<const Stored> credential,
                                                          std::string task_id, std::string lease_token,
                                                          TaskReport report);
// The same for a body already made (a report kept while the credential was rejected).
boost::asio::awaitable<ReportOutcome> send_task_report(Worker& worker,
                                                       std::shared_ptr<const Stored> credential,
                                                       std::string task_id, std::string action,
                                                       core::JsonValue body);

// The log line of an outcome the service will never get.
void log_lost_outcome(std::string_view task_id, std::string_view reason);

}  // namespace quorval::worker
