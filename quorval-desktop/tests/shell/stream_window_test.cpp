// The page stream's flow control: no more than a window goes out unacknowledged, nothing passes the
// cap, and a stream given up hands back every message the page may not have, in order.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/page_bridge.h"
#include "shell/stream_window.h"

namespace quorval::shell {
namespace {

// Takes what the window lets go, as a socket that accepts everything would.
std::string drain(StreamWindow& w) {
  std::string out;
  for (auto ready = w.ready(); !ready.empty(); ready = w.ready()) {
    out.append(ready);
    w.wrote(ready.size());
  }
  return out;
}

TEST(StreamWindow, SendsNoMoreThanTheWindowUnacknowledgedAndResumesOnEachAcknowledgement) {
  StreamWindow w(10, 100);
  for (const char* m : {"aaaa", "bbbb", "cccc", "dddd"}) ASSERT_TRUE(w.push(m));
  EXPECT_EQ(drain(w), "aaaa\nbbbb\n");  // 10 bytes: the window
  EXPECT_TRUE(w.backlogged());
  // A count the stream never had changes nothing.
  EXPECT_FALSE(w.acknowledge(11));
  EXPECT_EQ(drain(w), "");
  ASSERT_TRUE(w.acknowledge(3));
  EXPECT_EQ(drain(w), "ccc");
  EXPECT_FALSE(w.acknowledge(2));  // fewer than before
  ASSERT_TRUE(w.acknowledge(13));
  EXPECT_EQ(drain(w), "c\ndddd\n");
  EXPECT_FALSE(w.backlogged());
  ASSERT_TRUE(w.acknowledge(20));
  EXPECT_FALSE(w.outstanding());
}

TEST(StreamWindow, RefusesWhatWouldPassTheCapUntilThePageAcknowledges) {
  StreamWindow w(4, 12);
  ASSERT_TRUE(w.push("12345"));
  ASSERT_TRUE(w.push("12345"));
  EXPECT_FALSE(w.push("1"));  // 12 bytes unacknowledged, and 2 more would pass the cap
  drain(w);
  ASSERT_TRUE(w.acknowledge(4));
  EXPECT_TRUE(w.push("1"));
}

TEST(StreamWindow, GivenUpHandsBackEveryMessageNotAcknowledgedWholeInOrder) {
  StreamWindow w(8, 1 << 20);
  std::vector<std::string> sent;
  for (int i = 0; i < 50; ++i) {
    sent.push_back("m" + std::to_string(i));
    ASSERT_TRUE(w.push(sent.back()));
  }
  // The page acknowledged part of message 2 ("m0\nm1\nm" and so on): from 2 on it is handed back,
  // with the place on the stream the runtime skips by.
  drain(w);
  ASSERT_TRUE(w.acknowledge(7));
  drain(w);
  auto back = w.take_unconsumed();
  ASSERT_EQ(back.size(), 48u);
  for (std::size_t i = 0; i < back.size(); ++i) {
    EXPECT_EQ(back[i].index, i + 2);
    EXPECT_EQ(back[i].message, sent[i + 2]);
  }
  EXPECT_FALSE(w.outstanding());
  EXPECT_TRUE(w.ready().empty());
}

TEST(StreamWindow, KeepsOnlyWhatIsNotAcknowledgedOverALongStream) {
  StreamWindow w(64, 256);
  std::uint64_t consumed = 0;
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(w.push("message " + std::to_string(i))) << i;
    consumed += drain(w).size();
    ASSERT_TRUE(w.acknowledge(consumed));
    ASSERT_LE(w.kept_bytes(), 64u) << i;
  }
  EXPECT_FALSE(w.outstanding());
  EXPECT_TRUE(w.take_unconsumed().empty());
}

TEST(StreamWindow, TheRuntimesAcknowledgementIsReadExactly) {
  EXPECT_EQ(stream_acknowledgement(R"({"kind":"ack","consumed":1234})"), 1234u);
  for (const char* m : {R"({"kind":"ack","consumed":})", R"({"kind":"ack","consumed":-1})",
                        R"({"kind":"ack","consumed":12,"x":1})", R"({"kind":"invoke","id":1})",
                        R"({"kind":"ack","consumed":99999999999999999999999})"})
    EXPECT_FALSE(stream_acknowledgement(m)) << m;
  EXPECT_EQ(delivery_script("{}", 7), "window.__QUORVAL_RECEIVE__ && window.__QUORVAL_RECEIVE__({}, 7);");
}

}  // namespace
}  // namespace quorval::shell
