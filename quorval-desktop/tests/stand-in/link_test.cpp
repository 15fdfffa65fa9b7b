// The device link's own code against the runnable stand-in service, a real child process on
// 127.0.0.1: the hello and client frames the link writes, the welcome and frames it reads, the long
// poll, and the claim, heartbeat and report requests, each as the stand-in checks them.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../device_link/link_harness.h"
#include "core/http_client.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "support/stand_in_process.h"
#include "support/temp_dir.h"
#include "worker/device_api.h"
#include "worker/device_records.h"
#include "worker/long_poll.h"
#include "worker/outcome_report.h"

namespace quorval::worker {
namespace {

using namespace testing;
using nlohmann::json;

// Polls `pred` until it holds; false at the deadline.
bool eventually(const std::function<bool()>& pred) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

using ::quorval::testing::StandInProcess;

struct StandInLink : ::testing::Test {
  static void SetUpTestSuite() { stand_in = new StandInProcess(); }
  static void TearDownTestSuite() {
    delete stand_in;
    stand_in = nullptr;
  }
  static StandInProcess* stand_in;

  LinkHarness h{std::make_shared<core::SystemClock>()};
  std::shared_ptr<core::HttpClient> web =
      core::HttpClient::create(h.rt.executor(), {.allow_plain_loopback = true}).value();

  std::string address() const { return stand_in->ready["service_address"].get<std::string>(); }

  // One request to the stand-in's web side; the status and the parsed body.
  std::pair<unsigned, json> call(std::string method, std::string path, std::string body = {},
                                 std::string bearer = {}) {
    core::HttpRequest req;
    req.method = std::move(method);
    req.url = address() + path;
    if (!body.empty()) req.headers.add("Content-Type", "application/json");
    if (!bearer.empty()) req.headers.add("Authorization", "Bearer " + bearer);
    req.body = std::move(body);
    auto res = must_finish(h.rt, web->send(std::move(req), std::chrono::seconds(5)));
    if (!res) throw std::runtime_error("no answer from the stand-in");
    return {res->status, res->body.empty() ? json() : json::parse(res->body)};
  }

  // Signs in with the printed account and registers a computer, as the page does.
  std::shared_ptr<const Stored> register_device() {
    json login{{"email", stand_in->ready["email"]}, {"password", stand_in->ready["password"]}};
    auto [status, session] = call("POST", "/api/v1/auth/login", login.dump());
    EXPECT_EQ(status, 200u);
    json reg{{"name", "Ada's computer"}, {"platform", "linux"}, {"app_version", "26.163.0"}};
    auto [reg_status, device] =
        call("POST", "/api/v1/devices", reg.dump(), session["session_token"].get<std::string>());
    EXPECT_EQ(reg_status, 201u);
    return test::local_credential(address(), device["device_id"].get<std::string>(),
                                  device["device_token"].get<std::string>());
  }

  json device_record(const std::string& id) {
    const json all = call("GET", "/__stand-in/devices").second;
    for (const auto& d : all["devices"]) {
      if (d["id"] == id) return d;
    }
    return {};
  }

  static Hello hello(std::vector<RecoveringEntry> recovering = {}) {
    Hello out;
    out.app_version = "26.163.0";
    out.platform = "linux";
    out.capabilities = {"document.ocr"};
    out.state.recovering = std::move(recovering);
    return out;
  }

  bool saw_task_available() {
    for (const auto& f : h.worker.frames()) {
      if (const auto* t = std::get_if<frame::TaskAvailable>(&f);
          t && t->kinds == std::vector<std::string>{"document_ocr"}) {
        return true;
      }
    }
    return false;
  }

  std::string queue_document_task(const std::string& device_id) {
    json task{{"kind", "document_ocr"},
              {"device_id", device_id},
              {"payload", {{"grant_id", "g1"}, {"relative_path", "letters/referral.pdf"}}}};
    auto [status, queued] = call("POST", "/__stand-in/device/tasks", task.dump());
    EXPECT_EQ(status, 201u);
    return queued["task_id"].get<std::string>();
  }
};

StandInProcess* StandInLink::stand_in = nullptr;

TEST_F(StandInLink, GatewayHelloFramesClaimHeartbeatAndReportAreAllAccepted) {
  auto cred = register_device();
  h.worker.set_hello(hello({{"task-old", TaskPhase::dispatched}}));
  h.worker.set_credential(cred);
  h.start_gateway();
  ASSERT_TRUE(h.worker.wait_until([&] { return !h.worker.welcomes().empty(); }));
  EXPECT_EQ(h.worker.welcomes()[0].welcome.device_id, cred->device_id);
  EXPECT_EQ(h.worker.welcomes()[0].transport, Transport::websocket);

  // Client frames in the link's text form: the stand-in closes the link with 4400 on one it refuses.
  h.worker.push_client_frame(client::Capabilities{{"document.ocr"}});
  h.worker.push_client_frame(client::AttachResult{"s1", std::nullopt, false, std::string("busy")});
  h.worker.push_client_frame(client::Event{"stop_all", "tray"});
  ASSERT_TRUE(eventually([&] { return device_record(cred->device_id)["frames"].size() == 3; }));
  json record = device_record(cred->device_id);
  EXPECT_EQ(record["link"], (json{{"up", true}, {"transport", "websocket"}}));
  EXPECT_EQ(record["recovery_notes"][0]["phase"], "dispatched");

  const std::string task_id = queue_document_task(cred->device_id);
  ASSERT_TRUE(h.worker.wait_until([&] { return saw_task_available(); }));

  core::JsonValue kinds = core::JsonValue::array({"document_ocr"});
  core::JsonValue claim_body = core::JsonValue::object();
  claim_body.set("kinds", std::move(kinds));
  auto claim =
      must_finish(h.rt, post_device_request(*h.http, true, *cred, {cred->device_id, "tasks", "claim"},
                                            claim_body, std::chrono::seconds(20), parse_claim_response));
  ASSERT_TRUE(claim) << claim.error().text();
  ASSERT_TRUE(claim->task);
  EXPECT_EQ(claim->task->id, task_id);
  ASSERT_NE(claim->task->payload.find("relative_path"), nullptr);
  const std::string lease = claim->task->lease_token;

  core::JsonValue beat = core::JsonValue::object();
  beat.set("lease_token", lease);
  auto renewal = must_finish(
      h.rt, post_device_request(*h.http, true, *cred, {cred->device_id, "tasks", task_id, "heartbeat"}, beat,
                                std::chrono::seconds(15), parse_lease_renewal));
  ASSERT_TRUE(renewal) << renewal.error().text();
  EXPECT_FALSE(renewal->cancel_requested);

  core::JsonValue result = core::JsonValue::object();
  result.set("text", "Dear Dr Who");
  result.set("chars", 11);
  const TaskReport report = report::Complete{std::move(result)};
  const core::JsonValue body = report_body(report, lease);
  auto sent = must_finish(
      h.rt, post_device_request(*h.http, true, *cred,
                                {cred->device_id, "tasks", task_id, std::string(report_action(report))}, body,
                                std::chrono::seconds(30), parse_report_reply));
  ASSERT_TRUE(sent) << sent.error().text();
  // The same report again finds no lease: final for the worker, which then forgets it.
  auto again = must_finish(
      h.rt, post_device_request(*h.http, true, *cred, {cred->device_id, "tasks", task_id, "complete"}, body,
                                std::chrono::seconds(30), parse_report_reply));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, DeviceError::Kind::LeaseLost);

  const json reports = call("GET", "/__stand-in/device/reports").second.at("reports");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["task_id"], task_id);
  EXPECT_EQ(reports[0]["body"], core::write_json(body).value());

  ASSERT_TRUE(h.stop_gateway());
  EXPECT_TRUE(eventually([&] { return device_record(cred->device_id)["link"]["up"] == false; }));
}

TEST_F(StandInLink, LongPollLinkGetsItsWelcomeAndAHeldPollBringsTheTask) {
  auto cred = register_device();
  h.worker.set_hello(hello());
  h.worker.set_credential(cred);
  h.worker.push_client_frame(client::Event{"stop_all", "desktop"});
  auto link = h.rt.spawn(run_long_poll_link(h.worker, cred, h.worker.worker_generation().current()));
  ASSERT_TRUE(h.worker.wait_until([&] { return !h.worker.welcomes().empty(); }));
  EXPECT_EQ(h.worker.welcomes()[0].transport, Transport::long_poll);
  ASSERT_TRUE(eventually([&] { return device_record(cred->device_id)["link"]["transport"] == "long_poll"; }));

  queue_document_task(cred->device_id);
  ASSERT_TRUE(h.worker.wait_until([&] { return saw_task_available(); }));
  EXPECT_EQ(device_record(cred->device_id)["frames"].size(), 1u);
  // A change of the worker ends the link; the poll it holds is dropped with it.
  h.worker.worker_generation().bump();
  ASSERT_TRUE(link.join_blocking(kDeadline).has_value());
}

}  // namespace
}  // namespace quorval::worker
