// What the device writes: text form in declared order, value form sorted, the hello byte for byte.

#include <gtest/gtest.h>

#include "core/json_writer.h"
#include "worker/client_frame.h"
#include "worker/client_frame_queue.h"

namespace quorval::worker {
namespace {

std::string text_of(const ClientFrame& f) {
  auto t = serialize_client_frame(f);
  EXPECT_TRUE(t);
  return t ? *t : "";
}

std::string value_text(const ClientFrame& f) {
  auto v = client_frame_to_value(f);
  EXPECT_TRUE(v);
  auto t = core::write_json(*v);
  return t ? *t : "";
}

TEST(ClientFrames, TextAndValueForms) {
  struct Case {
    ClientFrame frame;
    const char* text;
    const char* value;
  };
  const Case cases[] = {
      {client::Hb{2, 0, false}, R"({"type":"hb","running":2,"queue":0,"paused":false})",
       R"({"paused":false,"queue":0,"running":2,"type":"hb"})"},
      {client::AttachResult{"s1", std::nullopt, true, std::nullopt},
       R"({"type":"attach_result","session_id":"s1","run_id":null,"ok":true})",
       R"({"ok":true,"run_id":null,"session_id":"s1","type":"attach_result"})"},
      {client::AttachResult{"s1", "r1", false, "busy"},
       R"({"type":"attach_result","session_id":"s1","run_id":"r1","ok":false,"reason":"busy"})",
       R"({"ok":false,"reason":"busy","run_id":"r1","session_id":"s1","type":"attach_result"})"},
      {client::Event{"stop_all", "tray"}, R"({"type":"event","name":"stop_all","source":"tray"})",
       R"({"name":"stop_all","source":"tray","type":"event"})"},
      {client::Capabilities{{"document.ocr", "browser.extension"}},
       R"({"type":"capabilities","capabilities":["document.ocr","browser.extension"]})",
       R"({"capabilities":["document.ocr","browser.extension"],"type":"capabilities"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(c.frame), c.text);
    EXPECT_EQ(value_text(c.frame), c.value);
  }
}

Hello sample_hello() {
  Hello h;
  h.app_version = "26.163.0";
  h.capabilities = {"document.ocr"};
  h.state.paused = true;
  h.state.running = {"t1"};
  h.state.recovering = {{"t0", TaskPhase::writing}, {"t9", TaskPhase::claimed}};
  return h;
}

TEST(ClientFrames, HelloBytes) {
  Hello empty;
  empty.app_version = "26.163.0";
  EXPECT_EQ(serialize_hello_frame("tok", empty).value(),
            R"({"type":"hello","token":"tok","protocol":1,"app_version":"26.163.0","platform":"windows",)"
            R"("capabilities":[],"state":{"paused":false,"running":[],"recovering":[]}})");
  EXPECT_EQ(serialize_hello_frame("t\"k", sample_hello()).value(),
            R"({"type":"hello","token":"t\"k","protocol":1,"app_version":"26.163.0","platform":"windows",)"
            R"("capabilities":["document.ocr"],"state":{"paused":true,"running":["t1"],)"
            R"("recovering":[{"task_id":"t0","phase":"writing"},{"task_id":"t9","phase":"claimed"}]}})");
}

TEST(ClientFrames, PollBodiesAreSortedEverywhere) {
  PollRequest opening{1, sample_hello(), {}, 0};
  EXPECT_EQ(core::write_json(poll_request_to_value(opening).value()).value(),
            R"({"frames":[],"hello":{"app_version":"26.163.0","capabilities":["document.ocr"],)"
            R"("platform":"windows","protocol":1,"state":{"paused":true,"recovering":[)"
            R"({"phase":"writing","task_id":"t0"},{"phase":"claimed","task_id":"t9"}],"running":["t1"]}},)"
            R"("protocol":1,"wait_s":0})");
  PollRequest regular{1, std::nullopt, {client::Hb{1, 2, false}}, 25};
  EXPECT_EQ(
      core::write_json(poll_request_to_value(regular).value()).value(),
      R"({"frames":[{"paused":false,"queue":2,"running":1,"type":"hb"}],"hello":null,"protocol":1,"wait_s":25})");
  EXPECT_TRUE(hello_to_value(std::nullopt).value().is_null());
}

TEST(ClientFrames, TransportAndPhaseEntries) {
  core::JsonWriter w;
  w.begin_object();
  serialize_transport_entry(w, "transport", std::nullopt);
  serialize_transport_entry(w, "a", Transport::long_poll);
  serialize_transport_entry(w, "b", Transport::websocket);
  serialize_phase_entry(w, "phase", TaskPhase::writing);
  serialize_phase_entry(w, "p0", TaskPhase::claimed);
  w.end_object();
  EXPECT_EQ(std::move(w).finish().value(),
            R"({"transport":null,"a":"long_poll","b":"websocket","phase":"writing","p0":"claimed"})");
}

TEST(ClientFrameQueue, FailedDeliveryKeepsOnlyEventsAtTheFront) {
  ClientFrameQueue q;
  q.push(client::Event{"stop_all", "desktop"});  // queued after the failed batch was taken
  q.requeue({client::Hb{}, client::Capabilities{{"x"}}, client::Event{"stop_all", "tray"}});
  auto frames = q.take();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(std::get<client::Event>(frames[0]).source, "tray");
  EXPECT_EQ(std::get<client::Event>(frames[1]).source, "desktop");
  EXPECT_TRUE(q.take().empty());
}

}  // namespace
}  // namespace quorval::worker
