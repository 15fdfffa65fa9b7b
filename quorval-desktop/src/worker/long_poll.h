#pragma once

// Long polling, where the gateway WebSocket cannot be opened: the poll requests and the long-poll
// link. An opening poll carries the hello and must bring back a welcome; then one long poll after
// another stays outstanding while client frames and heartbeats go out at once in short flush polls.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "worker/client_frame.h"
#include "worker/device_records.h"
#include "worker/gateway.h"
#include "worker/link_types.h"
#include "worker/link_worker.h"

namespace quorval::worker {

inline constexpr std::uint64_t kLongPollWaitS = 25;

struct PollOutcome {
  struct Reply {
    PollResponse response;
  };
  struct Conflict {};
  struct End {
    LinkEndReason reason;
  };
  std::variant<Reply, Conflict, End> result;
};

// One poll carrying `frames` (taken over). A failed poll hands the frames back with
// requeue_client_frames before it returns. The request's time-out is wait_s + 15 s.
boost::asio::awaitable<PollOutcome> send_poll(LinkWorker& worker, const Stored& credential,
                                              std::vector<ClientFrame> frames, std::optional<Hello> hello,
                                              std::uint64_t wait_s);

// The opening poll: hello and every queued frame, wait 0; applies the welcome (transport long_poll)
// and the reply's frames. The heartbeat interval, or the reason the link cannot go on.
boost::asio::awaitable<std::expected<std::chrono::seconds, LinkEndReason>> send_hello_poll(
    LinkWorker& worker, const Stored& credential);

// The long-poll link of one cycle; `seen_generation` is the cycle's generation.
boost::asio::awaitable<LinkOutcome> run_long_poll_link(LinkWorker& worker,
                                                       std::shared_ptr<const Stored> credential,
                                                       std::uint64_t seen_generation);

}  // namespace quorval::worker
