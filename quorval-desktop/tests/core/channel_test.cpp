#include "core/channel.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "async_harness.h"
#include "core/runtime.h"

namespace quorval::core {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::must_finish;

class ChannelTest : public ::testing::Test {
 protected:
  Runtime rt_{Runtime::Options{.worker_threads = 4, .blocking_threads = 2}};
  SystemClock clock_;
};

TEST_F(ChannelTest, OneshotDeliversTheValue) {
  auto [tx, rx] = oneshot<std::string>();
  EXPECT_TRUE(tx.send("allow"));
  auto r = must_finish(rt_, rx.receive());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "allow");
}

TEST_F(ChannelTest, OneshotWhoseSenderIsDroppedReadsAsClosed) {
  auto [tx, rx] = oneshot<bool>();
  auto waiting = rt_.spawn(rx.receive());
  std::this_thread::sleep_for(5ms);
  { auto gone = std::move(tx); }
  auto r = waiting.join_blocking(testing::kDeadline);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST_F(ChannelTest, OneshotSendToADroppedReceiverFails) {
  auto [tx, rx] = oneshot<int>();
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
}

TEST_F(ChannelTest, BoundedChannelRefusesTrySendWhenFullAndSendWaitsForRoom) {
  auto [tx, rx] = channel<int>(2);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  auto full = tx.try_send(3);
  ASSERT_FALSE(full);
  EXPECT_FALSE(full.error().closed);
  EXPECT_EQ(full.error().value, 3);

  auto sending = rt_.spawn(tx.send(3));
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(sending.is_finished());
  EXPECT_EQ(*rx.try_recv(), 1);
  ASSERT_TRUE(sending.join_blocking(testing::kDeadline));
  EXPECT_EQ(*rx.try_recv(), 2);
  EXPECT_EQ(*rx.try_recv(), 3);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::empty);
}

// The sender stays alive throughout: only the send itself can wake the parked receiver.
TEST_F(ChannelTest, ReceiverWaitingForAnItemWakesOnASendWithRoom) {
  auto [tx, rx] = channel<int>(4);
  auto waiting = rt_.spawn(rx.recv());
  std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(waiting.is_finished());
  ASSERT_TRUE(must_finish(rt_, tx.send(7)));
  auto got = waiting.join_blocking(testing::kDeadline);
  ASSERT_TRUE(got) << "the receiver was not woken by the send";
  EXPECT_EQ(*got, std::optional<int>(7));
}

TEST_F(ChannelTest, ReceiverDrainsTheBufferThenSeesClosureWhenEverySenderIsGone) {
  auto [tx, rx] = channel<int>(4);
  {
    auto second = tx;
    ASSERT_TRUE(second.try_send(1));
  }
  ASSERT_TRUE(tx.try_send(2));
  { auto gone = std::move(tx); }
  EXPECT_EQ(must_finish(rt_, rx.recv()), std::optional<int>(1));
  EXPECT_EQ(must_finish(rt_, rx.recv()), std::optional<int>(2));
  EXPECT_EQ(must_finish(rt_, rx.recv()), std::nullopt);
}

TEST_F(ChannelTest, SendAfterTheReceiverIsGoneOrClosedReportsClosure) {
  auto [tx, rx] = channel<int>(1);
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  auto r = tx.try_send(1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().closed);

  auto [tx2, rx2] = channel<int>(1);
  ASSERT_TRUE(tx2.try_send(1));
  auto blocked = rt_.spawn(tx2.send(2));
  std::this_thread::sleep_for(5ms);
  { auto gone = std::move(rx2); }
  auto sent = blocked.join_blocking(testing::kDeadline);
  ASSERT_TRUE(sent);
  EXPECT_FALSE(*sent) << "a blocked sender learns that the receiver went away";
}

// Frames of a real socket pair, written in small pieces, are read by the reader task while the
// consumer keeps racing its wait against a short timer: no frame may be cut or lost.
TEST_F(ChannelTest, ReaderTaskDeliversWholeFramesWhileTheConsumerRacesATimer) {
  using Socket = asio::local::stream_protocol::socket;
  auto reader_side = std::make_shared<Socket>(rt_.executor());
  Socket writer_side(rt_.executor());
  asio::local::connect_pair(*reader_side, writer_side);

  constexpr int kFrames = 40;
  constexpr std::size_t kSize = 32;
  using Frame = std::array<char, kSize>;
  auto read_one = [reader_side]() -> asio::awaitable<std::expected<Frame, std::string>> {
    Frame f;
    auto [ec, n] =
        co_await asio::async_read(*reader_side, asio::buffer(f), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(ec == asio::error::eof ? std::string("end of stream") : ec.message());
    co_return f;
  };
  auto reader = spawn_reader<Frame, std::string>(rt_.executor(), 4, read_one);

  std::thread writer([&] {
    for (int i = 0; i < kFrames; ++i) {
      Frame f;
      std::memset(f.data(), 'a' + i % 26, kSize);
      for (std::size_t off = 0; off < kSize; off += 8) {
        asio::write(writer_side, asio::buffer(f.data() + off, 8));
        std::this_thread::sleep_for(200us);
      }
    }
    writer_side.close();
  });

  auto consume = [](Receiver<std::expected<Frame, std::string>>& items,
                    Clock& clock) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> got;
    for (;;) {
      // Only ready() takes part in the race; the frame is taken afterwards.
      (void)co_await (items.ready() || clock.sleep_for(100us));
      auto item = items.try_recv();
      if (!item) {
        if (item.error() == TryRecvError::closed) break;
        continue;
      }
      if (!*item) {
        got.push_back("error: " + item->error());
        break;
      }
      got.emplace_back((*item)->data(), (*item)->size());
    }
    co_return got;
  };
  auto got = must_finish(rt_, consume(reader.items(), clock_));
  writer.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kFrames + 1));
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(got[i], std::string(kSize, static_cast<char>('a' + i % 26)));
  EXPECT_EQ(got.back(), "error: end of stream");
}

}  // namespace
}  // namespace quorval::core
