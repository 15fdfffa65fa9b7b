#pragma once

// The device link task: one per worker, for the life of the program. In cycles it decides whether
// there is anything to connect, opens the gateway WebSocket (or, where the upgrade is refused, goes
// on over long polling), says hello, waits for the welcome and serves the link until it ends with one
// LinkEndReason; the reason decides what the user is told, how long the task waits and whether the
// credential is given up. It ends only when the worker's change signal is closed.
//
// The task owns no user-visible state: it reports through the worker's link state. It takes the
// worker lock only inside the LinkWorker calls, never across a wait.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/clock.h"
#include "worker/gateway_socket.h"
#include "worker/link_types.h"
#include "worker/link_worker.h"
#include "worker/server_frame.h"

namespace quorval::worker {

inline constexpr core::Duration kConnectTimeout = std::chrono::seconds(15);
// A frame that has not reached the socket within this long ends the link as unreachable: a service
// (or a box in between) that stops reading never holds the link loop, so sign-out and silence are
// still acted on.
inline constexpr core::Duration kSendTimeout = std::chrono::seconds(15);
inline constexpr core::Duration kWelcomeTimeout = std::chrono::seconds(15);
inline constexpr core::Duration kClockTickPeriod = std::chrono::seconds(5);
// A forward move of the wall clock beyond this between two ticks ends the link.
inline constexpr core::Duration kClockJumpLimit = kClockTickPeriod + std::chrono::seconds(15);
inline constexpr core::Duration kRevokeStopLimit = std::chrono::seconds(5);
inline constexpr std::string_view kRemovedFromAccount =
    "This computer was removed from your Quorval account.";

struct LinkOutcome {
  LinkEndReason reason = LinkEndReason::unreachable;
  bool established = false;
  friend bool operator==(const LinkOutcome&, const LinkOutcome&) = default;
};

struct GatewayOptions {
  // A uniformly distributed number in [0, 1) for the back-off jitter; the cryptographically seeded
  // generator when empty.
  std::function<double()> random;
};

// The task body.
boost::asio::awaitable<void> run_gateway(LinkWorker& worker, GatewayConnector& connector,
                                         GatewayOptions options = {});

// Opens the socket within 15 s of the worker's clock.
boost::asio::awaitable<std::expected<std::shared_ptr<GatewaySocket>, LinkEndReason>> connect_gateway(
    GatewayConnector& connector, core::Clock& clock, std::string url);

// Serves one WebSocket link; `seen_generation` is the cycle's generation.
boost::asio::awaitable<LinkOutcome> run_websocket_link(LinkWorker& worker, const Stored& credential,
                                                       std::shared_ptr<GatewaySocket> socket,
                                                       std::uint64_t seen_generation);

// The reason a close frame gives: 4401 unauthorized, 4403 revoked, 4409 superseded, 4426
// upgrade_required; every other code and no code unreachable.
LinkEndReason close_code_reason(std::optional<std::uint16_t> code) noexcept;

// Back-off bases in seconds by failure index (5 and above: 60).
core::Duration backoff_base(std::uint32_t failure_index) noexcept;
// base × (0.8 + 0.4 × r), r clamped to [0, 1].
core::Duration backoff_jitter(core::Duration base, double r) noexcept;

// Stops every task as signed_out (at most 5 s) and gives up the credential.
boost::asio::awaitable<void> handle_revoked(LinkWorker& worker);

}  // namespace quorval::worker
