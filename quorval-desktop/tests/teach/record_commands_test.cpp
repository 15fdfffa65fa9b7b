// The record commands through the program, against the real bridge and a stand-in extension.

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "chrome_extension/bridge_control.h"
#include "teach/teach_fixture.h"

namespace quorval::testing::teach {
namespace {

constexpr std::string_view kOrigins = R"({"origins":["https://ehr.example"]})";
const std::string kAlreadyRecording = "A recording is already running or waiting for review.";

boost::asio::awaitable<void> run_until_aborted() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

bool is_alphanumeric(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

class RecordCommands : public ::testing::Test {
 protected:
  RecordCommands() { program_.connect_extension(); }
  ScriptedExtension& extension() { return program_.extension(); }

  // A started recording's id.
  std::string start(std::string_view args = kOrigins) {
    auto answer = program_.ok("chrome_extension_record_start", args);
    const auto* id = answer.find("recording_id");
    return id && id->is_string() ? id->as_string() : std::string();
  }

  TeachProgram program_;
};

TEST_F(RecordCommands, StartDrainsOnceASecondAndStopReturnsTheTrace) {
  // The extension hands over two items per drain and says it has everything at the stop.
  std::atomic<int> drains{0};
  extension().script([&](const Request& r) -> Answer {
    if (r.method != "record.drain") return willing_extension(r);
    const int n = drains.fetch_add(1);
    const auto after = r.params.find("after")->as_unsigned_integer();
    auto result = json(R"({"state":"recording","stats":{"dropped":1}})");
    result.set("cursor", after + 2);
    if (n == 0) {
      result.set("items", json(R"([{"kind":"tab","data":{"key":"T1"}},
                                   {"kind":"frame","data":{"key":"F1","tab":"T1"}}])"));
    } else if (n == 1) {
      result.set("items", json(R"([{"kind":"event","data":{"seq":1,"type":"click","frame":"F1","tab":"T1"}},
                                   {"kind":"event","data":{"seq":2,"type":"click","frame":"F9","tab":"T1"}}])"));
    } else {
      result.set("items", json(R"([{"kind":"event","data":{"seq":3,"type":"note"}}])"));
      result.set("complete", true);
    }
    return result_of(std::move(result));
  });

  auto started = program_.ok("chrome_extension_record_start", kOrigins);
  const auto starts = extension().requests("record.start");
  ASSERT_EQ(starts.size(), 1u);
  const auto& p = starts[0].params;
  const std::string id = p.find("recording_id")->as_string();
  const std::string generation = p.find("generation")->as_string();
  EXPECT_EQ(id.size(), 28u);
  EXPECT_TRUE(id.starts_with("rec_") && is_alphanumeric(id.substr(4))) << id;
  EXPECT_EQ(generation.size(), 64u);
  EXPECT_TRUE(is_alphanumeric(generation));
  EXPECT_EQ(p.find("max_duration_ms")->as_unsigned_integer(), 900'000u);
  EXPECT_EQ(compact(*p.find("origins")), R"(["https://ehr.example"])");
  // The extension's result comes back unchanged, and the first event comes from the drain loop.
  EXPECT_EQ(compact(started),
            R"({"capabilities":["semantic_recording"],"recording_id":")" + id + R"(","state":"recording"})");
  EXPECT_TRUE(program_.teach_events().empty());

  ASSERT_TRUE(program_.drain_tick());
  ASSERT_TRUE(program_.drain_tick());
  auto drain_params = extension().requests("record.drain");
  ASSERT_EQ(drain_params.size(), 2u);
  EXPECT_EQ(compact(drain_params[0].params),
            R"({"after":0,"generation":")" + generation + R"(","max":200,"recording_id":")" + id + R"("})");
  EXPECT_EQ(drain_params[1].params.find("after")->as_unsigned_integer(), 2u);

  auto events = program_.teach_events();
  ASSERT_EQ(events.size(), 2u);
  const auto& last = events.back();
  EXPECT_EQ(last.find("state")->as_string(), "recording");
  EXPECT_EQ(last.find("events")->as_unsigned_integer(), 2u);
  EXPECT_EQ(last.find("dropped")->as_unsigned_integer(), 1u);
  EXPECT_EQ(last.find("elapsed_ms")->as_unsigned_integer(), 2000u);
  EXPECT_EQ(compact(*last.find("recent")), R"([{"frame":"F1","seq":1,"tab":"T1","type":"click"},)"
                                           R"({"frame":"F9","seq":2,"tab":"T1","type":"click"}])");

  auto status = program_.ok("chrome_extension_record_status");
  EXPECT_EQ(status.find("approved_origins")->size(), 1u);
  ASSERT_TRUE(status.find("desktop"));
  EXPECT_EQ(status.find("desktop")->find("recording_id")->as_string(), id);

  extension().forget();
  auto stopped = program_.ok("chrome_extension_record_stop", R"({"discard":false})");
  EXPECT_EQ(extension().methods(), (std::vector<std::string>{"record.stop", "record.drain"}));
  EXPECT_FALSE(extension().requests("record.stop")[0].params.find("discard")->as_bool());
  // The stop's drain goes on from where the loop got to.
  EXPECT_EQ(extension().requests("record.drain")[0].params.find("after")->as_unsigned_integer(), 4u);

  EXPECT_FALSE(stopped.find("discarded")->as_bool());
  EXPECT_EQ(stopped.find("recording_id")->as_string(), id);
  const auto& trace = *stopped.find("trace");
  EXPECT_EQ(trace.find("title")->as_string(), "Recorded task");
  EXPECT_EQ(compact(*trace.find("tabs")), R"([{"key":"T1"}])");
  EXPECT_EQ(compact(*trace.find("frames")), R"([{"key":"F1","tab":"T1"}])");
  // Event 2 names a frame that was never recorded.
  EXPECT_EQ(compact(*trace.find("events")),
            R"([{"frame":"F1","seq":1,"tab":"T1","type":"click"},{"seq":3,"type":"note"}])");
  EXPECT_EQ(trace.find("stats")->find("dropped")->as_unsigned_integer(), 1u);

  ASSERT_TRUE(program_.wait_teach_events(3));
  EXPECT_EQ(compact(program_.teach_events().back()), R"({"state":"ended"})");
  EXPECT_FALSE(program_.recording());
  EXPECT_FALSE(program_.ok("chrome_extension_record_status").find("desktop"));
}

TEST_F(RecordCommands, StartRefusesBadArgumentsWithTheirSentences) {
  const std::string kOriginsSentence = "Choose 1–12 exact websites approved in the Quorval extension.";
  const std::string kDuration = "A recording lasts between 1 second and 15 minutes.";
  std::string thirteen = R"(["https://a.example")";
  for (int i = 0; i < 12; ++i) thirteen += R"(,"https://a)" + std::to_string(i) + R"(.example")";
  thirteen += "]";
  struct Case {
    std::string args;
    std::string sentence;
  } cases[] = {
      {R"({"origins":[]})", kOriginsSentence},
      {R"({"origins":)" + thirteen + "}", kOriginsSentence},
      {R"({"origins":["https://ehr.example/"]})", kOriginsSentence},
      {R"({"origins":["https://ehr.example/path"]})", kOriginsSentence},
      {R"({"origins":["https://ehr.example?q=1"]})", kOriginsSentence},
      {R"({"origins":["https://user@ehr.example"]})", kOriginsSentence},
      {R"({"origins":["https://ehr.example:443"]})", kOriginsSentence},
      {R"({"origins":["https://EHR.example"]})", kOriginsSentence},
      {R"({"origins":["ftp://ehr.example"]})", kOriginsSentence},
      {R"({"origins":["https://ehr.example"],"maxDurationMs":999})", kDuration},
      {R"({"origins":["https://ehr.example"],"maxDurationMs":900001})", kDuration},
      {R"({"origins":["https://ehr.example"],"recordingId":"abcdefg"})", "Invalid recording id"},
      {R"({"origins":["https://ehr.example"],"recordingId":")" + std::string(65, 'a') + R"("})",
       "Invalid recording id"},
      {R"({"origins":["https://ehr.example"],"recordingId":"abcd efgh"})", "Invalid recording id"},
      {R"({"origins":["https://ehr.example"],"recordingId":"abcd.efgh"})", "Invalid recording id"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(program_.refusal("chrome_extension_record_start", c.args), c.sentence) << c.args;
  EXPECT_TRUE(extension().requests().empty());
  EXPECT_FALSE(program_.recording());
}

TEST_F(RecordCommands, StartPassesAcceptedArgumentsUnchanged) {
  struct Case {
    std::string args;
    std::string origins;
    std::uint64_t duration;
    std::string id;
  } cases[] = {
      {R"({"origins":["http://localhost:8080","https://ehr.example"],"maxDurationMs":1000,"recordingId":"ab-_0123"})",
       R"(["http://localhost:8080","https://ehr.example"])", 1000, "ab-_0123"},
      {R"({"origins":["https://ehr.example:8443"],"maxDurationMs":900000,"recordingId":null})",
       R"(["https://ehr.example:8443"])", 900000, ""},
  };
  for (const auto& c : cases) {
    extension().forget();
    start(c.args);
    auto sent = extension().requests("record.start");
    ASSERT_EQ(sent.size(), 1u) << c.args;
    EXPECT_EQ(compact(*sent[0].params.find("origins")), c.origins);
    EXPECT_EQ(sent[0].params.find("max_duration_ms")->as_unsigned_integer(), c.duration);
    if (!c.id.empty()) {
      EXPECT_EQ(sent[0].params.find("recording_id")->as_string(), c.id);
    }
    program_.ok("chrome_extension_record_stop", R"({"discard":true})");
  }
}

TEST_F(RecordCommands, HeldRecordingRefusesAStartBeforeTheWebsiteCheck) {
  start();
  EXPECT_EQ(program_.refusal("chrome_extension_record_start", R"({"origins":[]})"), kAlreadyRecording);
  // A recording the extension reports stopped is waiting for review and still blocks.
  extension().script([](const Request& r) -> Answer {
    if (r.method == "record.mark") return result_of(json(R"({"state":"stopped"})"));
    return willing_extension(r);
  });
  program_.ok("chrome_extension_record_mark", R"({"kind":"pause"})");
  EXPECT_EQ(program_.recording()->state, "stopped");
  EXPECT_EQ(program_.refusal("chrome_extension_record_start", kOrigins), kAlreadyRecording);
  EXPECT_EQ(extension().requests("record.start").size(), 1u);
}

TEST_F(RecordCommands, StartIsRefusedWhileARelayConnectsOrRuns) {
  {
    auto held = program_.state().relay_connection.try_lock();
    ASSERT_TRUE(held);
    EXPECT_EQ(program_.refusal("chrome_extension_record_start", kOrigins),
              "A Chrome connection is being established. Wait for it to finish.");
    // A relay whose pump still runs.
    auto pump = program_.app().runtime().spawn(run_until_aborted());
    **held = ce::RelayConnection{"session-1", pump};
  }
  EXPECT_EQ(program_.refusal("chrome_extension_record_start", kOrigins),
            "A Plavex task is using Chrome. Finish it before teaching a task.");
  EXPECT_TRUE(extension().requests().empty());
  // A task handle must not outlive the runtime, and the state does.
  auto held = program_.state().relay_connection.try_lock();
  ASSERT_TRUE(held);
  (**held)->pump.abort();
  (*held)->reset();
}

TEST_F(RecordCommands, TooOldExtensionIsAskedToDiscardAndTheStartRefused) {
  const char* results[] = {
      R"({"recording_id":"rec_other","capabilities":["semantic_recording"]})",
      R"({"capabilities":["semantic_recording"]})",
      R"({"recording_id":7,"capabilities":["semantic_recording"]})",
      R"({"recording_id":"SAME","capabilities":["recording"]})",
      R"({"recording_id":"SAME","capabilities":"semantic_recording"})",
  };
  for (const char* text : results) {
    extension().forget();
    extension().script([text](const Request& r) -> Answer {
      if (r.method != "record.start") return willing_extension(r);
      std::string body = text;
      if (auto at = body.find("SAME"); at != std::string::npos)
        body.replace(at, 4, r.params.find("recording_id")->as_string());
      return result_of(json(body));
    });
    EXPECT_EQ(program_.refusal("chrome_extension_record_start", kOrigins),
              "The Quorval extension is too old to record a task. Update it and try again.")
        << text;
    auto sent = extension().requests();
    ASSERT_EQ(sent.size(), 2u) << text;
    EXPECT_EQ(sent[1].method, "record.stop");
    EXPECT_EQ(compact(sent[1].params),
              R"({"discard":true,"generation":")" + sent[0].params.find("generation")->as_string() +
                  R"(","recording_id":")" + sent[0].params.find("recording_id")->as_string() + R"("})");
    EXPECT_FALSE(program_.recording());
  }
}

// A start whose answer never came may have started the recording in the extension: it is undone
// with a discarding stop, so the extension does not record on while the desktop shows nothing.
TEST_F(RecordCommands, ATimedOutStartIsUndone) {
  extension().script([](const Request& r) -> Answer {
    if (r.method == "record.start") return std::nullopt;  // the answer is lost
    return willing_extension(r);
  });
  auto answer = std::async(std::launch::async, [&] { return program_.refusal("chrome_extension_record_start", kOrigins); });
  ASSERT_TRUE(eventually([&] { return !extension().requests().empty(); }, 10s));
  ASSERT_TRUE(program_.clock().wait_for_sleepers(1, 10s));
  program_.clock().advance(ce::kExtensionCommandTimeout);
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answer.get(), ce::kCommandTimedOut);
  auto sent = extension().requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "record.start");
  EXPECT_EQ(sent[1].method, "record.stop");
  EXPECT_EQ(compact(sent[1].params),
            R"({"discard":true,"generation":")" + sent[0].params.find("generation")->as_string() +
                R"(","recording_id":")" + sent[0].params.find("recording_id")->as_string() + R"("})");
  EXPECT_FALSE(program_.recording());
}

TEST_F(RecordCommands, ExtensionRefusalsReachThePageAsOneSentence) {
  extension().script([](const Request& r) -> Answer {
    if (r.method == "record.start") return error_of(R"({"message":"Error: Error: No approved tab is open"})");
    if (r.method == "record.status") return error_of(R"({"code":"busy"})");
    return willing_extension(r);
  });
  EXPECT_EQ(program_.refusal("chrome_extension_record_start", kOrigins), "No approved tab is open");
  EXPECT_EQ(program_.refusal("chrome_extension_record_status"),
            "The Quorval extension refused the recording request");
  EXPECT_FALSE(program_.recording());
}

TEST_F(RecordCommands, StatusAddsTheDesktopViewOnlyWhileARecordingIsHeld) {
  extension().script([](const Request& r) -> Answer {
    if (r.method == "record.status") return result_of(core::JsonValue());
    return willing_extension(r);
  });
  EXPECT_EQ(program_.ok("chrome_extension_record_status").is_null(), true);
  const auto id = start();
  auto status = program_.ok("chrome_extension_record_status");
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(status.size(), 1u);
  EXPECT_EQ(status.find("desktop")->find("recording_id")->as_string(), id);
  EXPECT_EQ(status.find("desktop")->find("state")->as_string(), "recording");
}

TEST_F(RecordCommands, MarkChecksItsKindAndSendsTextOnlyWhenGiven) {
  for (const char* kind : {"Note", "NOTE", "marker", ""}) {
    EXPECT_EQ(program_.refusal("chrome_extension_record_mark", std::string(R"({"kind":")") + kind + R"("})"),
              "Unsupported recording mark");
  }
  EXPECT_EQ(program_.refusal("chrome_extension_record_mark", R"({"kind":"note"})"),
            "No task is being recorded");
  const auto id = start();
  extension().forget();
  extension().script([](const Request& r) -> Answer {
    if (r.method == "record.mark") return result_of(json(R"({"accepted":true})"));
    return willing_extension(r);
  });
  EXPECT_EQ(compact(program_.ok("chrome_extension_record_mark", R"({"kind":"note"})")),
            R"({"accepted":true})");
  program_.ok("chrome_extension_record_mark", R"({"kind":"constant_request","text":""})");
  auto marks = extension().requests("record.mark");
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(compact(marks[0].params), R"({"generation":")" + program_.recording()->generation +
                                          R"(","kind":"note","recording_id":")" + id + R"("})");
  EXPECT_EQ(marks[1].params.find("text")->as_string(), "");
  // An answer without a text "state" leaves the state alone.
  EXPECT_EQ(program_.recording()->state, "recording");
}

TEST_F(RecordCommands, ScrubChecksItsLimitsBeforeTheSlot) {
  std::string many = "[";
  for (int i = 0; i < 101; ++i) many += std::string(i ? "," : "") + "\"t\"";
  many += "]";
  const std::string kScrub = "Scrub at most 100 texts of up to 500 characters.";
  EXPECT_EQ(program_.refusal("chrome_extension_record_scrub", R"({"texts":)" + many + "}"), kScrub);
  EXPECT_EQ(
      program_.refusal("chrome_extension_record_scrub", R"({"texts":[")" + std::string(501, 'a') + R"("]})"),
      kScrub);
  EXPECT_EQ(program_.refusal("chrome_extension_record_scrub", R"({"texts":[]})"),
            "No task is being recorded");

  start();
  std::string wide;
  for (int i = 0; i < 500; ++i) wide += "€";
  program_.ok("chrome_extension_record_scrub", R"({"texts":[")" + wide + R"("]})");
  program_.ok("chrome_extension_record_scrub", R"({"texts":[]})");
  auto scrubs = extension().requests("record.scrub_text");
  ASSERT_EQ(scrubs.size(), 2u);
  EXPECT_EQ(scrubs[0].params.find("texts")->as_array().at(0).as_string(), wide);
  EXPECT_EQ(compact(*scrubs[1].params.find("texts")), "[]");
}

TEST_F(RecordCommands, DiscardSendsOneStopAndNoDrain) {
  const auto id = start();
  extension().forget();
  auto answer = program_.ok("chrome_extension_record_stop", R"({"discard":true})");
  EXPECT_EQ(compact(answer), R"({"discarded":true,"recording_id":")" + id + R"("})");
  EXPECT_EQ(extension().methods(), std::vector<std::string>{"record.stop"});
  EXPECT_TRUE(extension().requests("record.stop")[0].params.find("discard")->as_bool());
  ASSERT_TRUE(program_.wait_teach_events(1));
  EXPECT_EQ(compact(program_.teach_events().back()), R"({"state":"ended"})");
  EXPECT_EQ(program_.refusal("chrome_extension_record_stop", R"({"discard":true})"),
            "No task is being recorded");
}

TEST_F(RecordCommands, StopsThatLostTheRecordingLeaveTheSlotEmptyAndEmitNothing) {
  struct Case {
    const char* name;
    Script script;
    std::string sentence;
    std::size_t drains;
  };
  Case cases[] = {
      {"no header",
       [](const Request& r) -> Answer {
         if (r.method == "record.stop") return result_of(json(R"({"state":"stopped"})"));
         return willing_extension(r);
       },
       "The recording was interrupted when Chrome restarted the Quorval extension. Nothing was kept.", 0},
      {"stop says interrupted",
       [](const Request& r) -> Answer {
         if (r.method == "record.stop") return result_of(json(R"({"state":"interrupted","header":{}})"));
         return willing_extension(r);
       },
       "The recording was interrupted when Chrome restarted the Quorval extension. Nothing was kept.", 0},
      {"drain says interrupted",
       [](const Request& r) -> Answer {
         if (r.method == "record.drain") return result_of(json(R"({"state":"interrupted","complete":true})"));
         return willing_extension(r);
       },
       "Chrome restarted the Quorval extension while recording. Nothing was kept.", 1},
  };
  for (auto& c : cases) {
    extension().script(willing_extension);
    start();
    extension().forget();
    extension().script(c.script);
    EXPECT_EQ(program_.refusal("chrome_extension_record_stop", R"({"discard":false})"), c.sentence) << c.name;
    EXPECT_EQ(extension().requests("record.drain").size(), c.drains) << c.name;
    EXPECT_FALSE(program_.recording()) << c.name;
  }
  EXPECT_TRUE(program_.teach_events().empty());
  // A new start is not blocked by any of them.
  extension().script(willing_extension);
  start();
}

TEST_F(RecordCommands, AFailedStopKeepsTheRecordingAndStopCanBeTriedAgain) {
  struct Case {
    const char* name;
    Script failing;
    std::string sentence;
    std::size_t stops_in_all;  // record.stop is not asked again once the extension took it
  };
  Case cases[] = {
      {"stop refused",
       [](const Request& r) -> Answer {
         if (r.method == "record.stop") return error_of(R"({"message":"Error: Chrome is busy"})");
         return willing_extension(r);
       },
       "Chrome is busy", 2},
      {"drain refused",
       [](const Request& r) -> Answer {
         if (r.method == "record.drain") return error_of(R"({"message":"Error: drain failed"})");
         return willing_extension(r);
       },
       "drain failed", 1},
      {"never complete",
       [](const Request& r) -> Answer {
         if (r.method == "record.drain") return result_of(json(R"({"state":"stopped","complete":false})"));
         return willing_extension(r);
       },
       "The recording could not be collected from Chrome. Record the task again.", 1},
  };
  for (auto& c : cases) {
    // The loop collects one item; the failed stop must not lose it.
    extension().script([](const Request& r) -> Answer {
      if (r.method != "record.drain") return willing_extension(r);
      auto result = json(R"({"state":"recording","cursor":1,
                             "items":[{"kind":"event","data":{"seq":1,"type":"click"}}]})");
      return result_of(std::move(result));
    });
    const auto id = start();
    ASSERT_TRUE(program_.drain_tick()) << c.name;
    const auto events_before = program_.teach_events().size();
    extension().forget();
    extension().script(c.failing);
    EXPECT_EQ(program_.refusal("chrome_extension_record_stop", R"({"discard":false})"), c.sentence) << c.name;
    auto held = program_.recording();
    ASSERT_TRUE(held) << c.name;
    EXPECT_EQ(held->recording_id, id) << c.name;
    EXPECT_FALSE(held->stopping) << c.name;
    EXPECT_EQ(held->cursor, 1u) << c.name;
    EXPECT_EQ(program_.refusal("chrome_extension_record_start", kOrigins), kAlreadyRecording) << c.name;
    EXPECT_EQ(program_.teach_events().size(), events_before) << c.name;
    // Held for another stop, the recording keeps draining: its events keep coming.
    ASSERT_TRUE(program_.drain_tick()) << c.name;

    // Stop again once the extension answers: the trace holds what the loop had collected.
    extension().script(willing_extension);
    auto answer = program_.ok("chrome_extension_record_stop", R"({"discard":false})");
    EXPECT_EQ(answer.find("discarded")->as_bool(), false) << c.name;
    EXPECT_EQ(answer.find("trace")->find("events")->as_array().size(), 1u) << c.name;
    EXPECT_EQ(extension().requests("record.stop").size(), c.stops_in_all) << c.name;
    EXPECT_EQ(extension().requests("record.drain").back().params.find("after")->as_unsigned_integer(), 1u)
        << c.name;
    EXPECT_FALSE(program_.recording()) << c.name;
  }
}

TEST_F(RecordCommands, ADiscardEmptiesTheSlotEvenWhenTheExtensionRefusesIt) {
  start();
  extension().script([](const Request& r) -> Answer {
    if (r.method == "record.stop") return error_of(R"({"message":"Chrome is busy"})");
    return willing_extension(r);
  });
  EXPECT_EQ(program_.refusal("chrome_extension_record_stop", R"({"discard":true})"), "Chrome is busy");
  EXPECT_FALSE(program_.recording());
  extension().script(willing_extension);
  start();
}

TEST_F(RecordCommands, ThreeFailedDrainsInARowInterruptTheRecording) {
  // Fail, fail, succeed, then fail three times.
  std::atomic<int> drains{0};
  extension().script([&](const Request& r) -> Answer {
    if (r.method != "record.drain") return willing_extension(r);
    const int n = drains.fetch_add(1);
    if (n == 2) return willing_extension(r);
    return error_of(R"({"message":"Error: extension busy"})");
  });
  start();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(program_.drain_tick()) << i;
    EXPECT_EQ(program_.teach_events().back().find("state")->as_string(), "recording") << i;
  }
  ASSERT_TRUE(program_.drain_tick());
  auto last = program_.teach_events().back();
  EXPECT_EQ(last.find("state")->as_string(), "interrupted");
  EXPECT_EQ(last.find("message")->as_string(), "extension busy");
  EXPECT_EQ(drains.load(), 6);

  // The loop has ended: time passes without another drain.
  const auto events = program_.teach_events().size();
  program_.clock().advance(std::chrono::seconds(5));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(program_.teach_events().size(), events);
  EXPECT_EQ(drains.load(), 6);

  // The interrupted recording no longer takes marks but gives way to a new start.
  EXPECT_EQ(program_.refusal("chrome_extension_record_mark", R"({"kind":"note"})"), "extension busy");
  EXPECT_EQ(program_.refusal("chrome_extension_record_scrub", R"({"texts":[]})"), "extension busy");
  extension().script(willing_extension);
  const auto replaced = start();
  EXPECT_EQ(program_.recording()->recording_id, replaced);
  EXPECT_EQ(program_.recording()->state, "recording");
}

TEST_F(RecordCommands, StopOfAnInterruptedRecordingDiscardsItAndFails) {
  extension().script([](const Request& r) -> Answer {
    if (r.method == "record.drain") return result_of(json(R"({"state":"interrupted"})"));
    return willing_extension(r);
  });
  start();
  ASSERT_TRUE(program_.drain_tick());
  EXPECT_EQ(program_.teach_events().back().find("message")->as_string(),
            "Chrome restarted the Quorval extension while recording. Nothing was kept.");
  extension().forget();
  EXPECT_EQ(program_.refusal("chrome_extension_record_stop", R"({"discard":false})"),
            "Chrome restarted the Quorval extension while recording. Nothing was kept.");
  auto sent = extension().requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "record.stop");
  EXPECT_TRUE(sent[0].params.find("discard")->as_bool());
  EXPECT_FALSE(program_.recording());
}

TEST_F(RecordCommands, StopEndsTheDrainLoop) {
  start();
  ASSERT_TRUE(program_.drain_tick());
  program_.ok("chrome_extension_record_stop", R"({"discard":true})");
  extension().forget();
  program_.clock().advance(std::chrono::seconds(3));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(extension().requests("record.drain").empty());
}

TEST_F(RecordCommands, StatusFailsWhenTheExtensionIsGoneThoughTheDesktopHoldsARecording) {
  start();
  extension().close();
  ASSERT_TRUE(eventually([&] { return !program_.connected(); }, 10s));
  EXPECT_TRUE(program_.recording());
  EXPECT_EQ(program_.refusal("chrome_extension_record_status"), "Extension disconnected");
}

TEST(RecordCommandsWithoutExtension, EveryExchangeFailsWithTheConnectingSentence) {
  TeachProgram program;
  const std::string kConnecting =
      "Chrome is connecting. Enable Plavex in the Quorval extension settings if needed.";
  EXPECT_EQ(program.refusal("chrome_extension_record_status"), kConnecting);
  EXPECT_EQ(program.refusal("chrome_extension_record_start", kOrigins), kConnecting);
  EXPECT_FALSE(program.recording());
}

TEST_F(RecordCommands, BridgeRefreshSeesOnlyALiveRecording) {
  auto platform = std::make_shared<ce::test::FakeHostPlatform>(std::filesystem::temp_directory_path());
  std::shared_ptr<ce::ChromeExtensionState> state(&program_.state(), [](ce::ChromeExtensionState*) {});
  auto control = ce::make_bridge_control(state, platform);
  auto active = [&] { return program_.app().runtime().block_on(control->recording_active(), 10s).value(); };
  EXPECT_FALSE(active());
  start();
  EXPECT_TRUE(active());
  extension().script([](const Request& r) -> Answer {
    if (r.method == "record.drain") return result_of(json(R"({"state":"interrupted"})"));
    return willing_extension(r);
  });
  ASSERT_TRUE(program_.drain_tick());
  EXPECT_FALSE(active());
}

}  // namespace
}  // namespace quorval::testing::teach
