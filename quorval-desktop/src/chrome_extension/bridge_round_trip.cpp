#include "chrome_extension/bridge_round_trip.h"

#include <optional>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "chrome_extension/bridge_frames.h"
#include "core/channel.h"
#include "core/random.h"

namespace quorval::chrome_extension {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::string new_request_id() {
  return core::random_alphanumeric(64);
}

core::JsonValue extension_command(std::string_view method, core::JsonValue params) {
  auto command = core::JsonValue::object();
  command.set("id", new_request_id());
  command.set("method", method);
  command.set("params", params.is_null() ? core::JsonValue::object() : std::move(params));
  return command;
}

asio::awaitable<ExtensionReply> send_extension_command(ExtensionBridgeState& state, core::JsonValue command,
                                                       core::Clock& clock, core::Duration timeout) {
  std::optional<core::Sender<ExtensionCommandItem>> sender;
  {
    // Only for the copy: the lock is never held across a wait.
    auto slot = co_await state.connection_sender.lock();
    if (*slot) sender.emplace((*slot)->sender);
  }
  if (!sender) co_return std::unexpected(std::string(kChromeConnecting));
  // One deadline for the whole call: a connection that stopped taking commands must not hold the
  // caller past it while it waits for room in the channel.
  const auto deadline = clock.now() + timeout;
  auto reply = core::oneshot<ExtensionReply>();
  ExtensionCommandItem item{std::move(command), std::move(reply.first)};
  auto queued = sender->try_send(std::move(item));
  if (!queued) {
    if (queued.error().closed) co_return std::unexpected(std::string(kExtensionDisconnected));
    // The channel is full: wait for room, but no longer than the deadline. The outcome is what the
    // send did, not which of the two finished first: a send that completed in the same instant as
    // the deadline has queued the command, and the extension will run it.
    enum class Queued { no, yes, closed };
    Queued outcome = Queued::no;
    auto sending = [](core::Sender<ExtensionCommandItem>& to, ExtensionCommandItem value,
                      Queued& out) -> asio::awaitable<void> {
      auto op = to.send(std::move(value));
      auto sent = co_await std::move(op);
      out = sent ? Queued::yes : Queued::closed;
    };
    auto racing = (sending(*sender, std::move(queued.error().value), outcome) || clock.sleep_until(deadline));
    try {
      (void)co_await std::move(racing);
    } catch (const boost::system::system_error&) {
      // The send was cancelled by the deadline: it has not queued the command.
    }
    if (outcome == Queued::closed) co_return std::unexpected(std::string(kExtensionDisconnected));
    if (outcome == Queued::no) co_return std::unexpected(std::string(kCommandNotQueued));
  }

  for (;;) {
    // The slot is looked at before the deadline, so a reply already there wins.
    auto got = reply.second.try_receive();
    if (got) co_return std::move(*got);
    if (got.error() == core::TryRecvError::closed)
      co_return std::unexpected(std::string(kExtensionDisconnected));
    if (clock.now() >= deadline) co_return std::unexpected(std::string(kCommandTimedOut));
    auto wait = (reply.second.ready() || clock.sleep_until(deadline));
    co_await std::move(wait);
  }
}

asio::awaitable<void> send_extension_undo(ExtensionBridgeState& state, core::JsonValue undo, core::Clock& clock) {
  undo.set("id", new_request_id());
  auto sending = send_extension_command(state, std::move(undo), clock, kUndoCommandTimeout);
  (void)co_await std::move(sending);
}

asio::awaitable<ExtensionReply> send_extension_start(ExtensionBridgeState& state, core::JsonValue command,
                                                     core::JsonValue undo, core::Clock& clock,
                                                     core::Duration timeout) {
  auto sending = send_extension_command(state, std::move(command), clock, timeout);
  auto reply = co_await std::move(sending);
  // Only these two leave it open whether the extension began: every other failure never sent it.
  if (!reply && (reply.error() == kCommandTimedOut || reply.error() == kExtensionDisconnected)) {
    auto undoing = send_extension_undo(state, std::move(undo), clock);
    co_await std::move(undoing);
  }
  co_return reply;
}

}  // namespace quorval::chrome_extension
