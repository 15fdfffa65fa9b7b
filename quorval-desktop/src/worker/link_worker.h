#pragma once

// What the device link needs of the device worker, and nothing more. The worker implements it; the
// link task, the long-poll link and the lease heartbeat only call it.
//
// Thread safety: every operation may be called from the link task on any runtime thread. Operations
// marked "under the worker lock" take it briefly themselves and never across a wait; a lock left
// broken by a failed holder is still used.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/clock.h"
#include "core/sync.h"
#include "worker/client_frame.h"
#include "worker/device_http.h"
#include "worker/link_types.h"
#include "worker/server_frame.h"
#include "worker/worker_generation.h"

namespace quorval::worker {

// The three counts of the hb frame, taken under one short lock.
struct HeartbeatCounts {
  std::uint64_t running = 0;  // running tasks plus relay sessions
  std::uint64_t queue = 0;    // the queue count of the worker status
  bool paused = false;
};

class LinkWorker {
 public:
  virtual ~LinkWorker() = default;

  // Fixed when the worker is built.
  virtual bool allow_local_dev() const = 0;
  virtual DeviceHttpClient& http_client() = 0;
  virtual core::Clock& clock() = 0;
  virtual WorkerGeneration& worker_generation() = 0;

  // Under the worker lock: the credential (null when signed out), device work switched on, the counts.
  virtual std::shared_ptr<const Stored> credential() = 0;
  virtual bool background_mode() = 0;
  virtual HeartbeatCounts heartbeat_counts() = 0;
  // The link is up and about to send a heartbeat: reports kept back from a failed attempt go out
  // again now rather than at the next welcome, which on a link that stays up may be hours away.
  virtual void link_heartbeat() {}

  // Under the worker lock: connecting with no transport; then the caller publishes.
  virtual void set_connecting() = 0;
  virtual void publish_status_if_changed() = 0;
  // Clears connecting and the transport, records `text` as the last error (no text: cleared while a
  // credential is held, kept otherwise), drops queued frames that are not events, publishes.
  virtual void set_link_state(std::optional<std::string> text) = 0;

  virtual Hello hello_snapshot() = 0;
  // Applies a welcome: upgrade_required for a protocol other than 1, unauthorized without a credential
  // or for another device; else the heartbeat interval, heartbeat_s held within 5 to 300 seconds.
  virtual std::expected<std::chrono::seconds, LinkEndReason> clear_recovered_entries(
      const Welcome& welcome, Transport transport, const std::vector<RecoveringEntry>& recovering) = 0;
  // Acts on one frame: link_continue to go on, or a LinkEndReason value to end the link.
  virtual boost::asio::awaitable<std::uint8_t> handle_server_frame(ServerFrame frame) = 0;

  // The client-frame queue.
  virtual std::vector<ClientFrame> take_client_frames() = 0;
  virtual void requeue_client_frames(std::vector<ClientFrame> frames) = 0;
  virtual core::Notify& client_frame_signal() = 0;

  // Revocation: stop every task and relay session with `reason`, waiting at most `limit`; then forget
  // the credential (which bumps the generation).
  virtual boost::asio::awaitable<void> stop_tasks_and_wait(LeaseSignal reason, core::Duration limit) = 0;
  virtual boost::asio::awaitable<void> remove_device_credential(std::string message) = 0;
};

// The frames of a long-poll reply, in order: each written back as compact text, skipped when longer
// than max_frame_bytes or no frame, else handed to handle_server_frame; the first result other than
// link_continue is returned at once.
boost::asio::awaitable<std::uint8_t> handle_server_frames(LinkWorker& worker,
                                                          const std::vector<core::JsonValue>& frames);

// Completes when the client-frame queue was notified (a notification given earlier is kept).
boost::asio::awaitable<void> wait_client_frames(LinkWorker& worker);

}  // namespace quorval::worker
