#include "worker/link_worker.h"

#include "core/json_writer.h"

namespace quorval::worker {

boost::asio::awaitable<std::uint8_t> handle_server_frames(LinkWorker& worker,
                                                          const std::vector<core::JsonValue>& frames) {
  for (const auto& element : frames) {
    auto text = core::write_json(element);
    if (!text || text->size() > max_frame_bytes) continue;
    auto frame = parse_server_frame(*text);
    if (!frame) continue;
    std::uint8_t r = co_await worker.handle_server_frame(std::move(*frame));
    if (r != link_continue) co_return r;
  }
  co_return link_continue;
}

boost::asio::awaitable<void> wait_client_frames(LinkWorker& worker) {
  co_await worker.client_frame_signal().notified();
}

}  // namespace quorval::worker
