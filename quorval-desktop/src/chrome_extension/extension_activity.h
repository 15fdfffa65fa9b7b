#pragma once

// The "chrome-extension-activity" event and the activity store behind it: what page a relay session's
// bot works in, which command it runs and whether that command is under way, done or failed, and when
// the session's browser activity is over. The store also remembers the address and title of recent
// pages, so an event whose reply lacks them still shows them, and it tells the preview command which
// tab, frame and document the bot last looked at.
//
// The activity store's lock is held while a record is built and emitted, never across a wait on the
// extension, so events leave in the order their producers took the lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "chrome_extension/bridge_connection.h"
#include "chrome_extension/bridge_state.h"
#include "core/json_value.h"

namespace quorval::chrome_extension {

inline constexpr std::size_t kMaxActivityTitle = 500;

// The relay session a producer speaks for. Without an emitter (no application handle) nothing is
// emitted and the store is left alone.
struct RelayActivityContext {
  BridgeEventSink emit;
  std::string session_id;
  std::string generation;
};

// An http or https address without user information, query and fragment, as the URL standard
// serialises it; the empty text for anything else.
std::string page_address(std::string_view text);

// The payload for one relayed command (with its reply once it came), updating `store`; none when
// the command names no tab, frame or document. `store` is locked by the caller.
std::optional<core::JsonValue> extension_activity_record(ActivityStore& store, std::string_view session_id,
                                                         std::string_view generation,
                                                         const core::JsonValue& command,
                                                         const core::JsonValue* reply,
                                                         std::string_view phase);

bool match_activity_entry(const ActivityEntry& entry, std::string_view session_id,
                          std::string_view generation, std::string_view tab_id, std::uint64_t frame_id,
                          std::string_view document_id);

// Locks the store, records the command and emits the payload when there is one.
boost::asio::awaitable<void> emit_extension_activity(ExtensionBridgeState& state,
                                                     const RelayActivityContext& context,
                                                     const core::JsonValue& command,
                                                     const core::JsonValue* reply, std::string_view phase);

// When the latest observation belongs to `session_id`: empties the store and emits
// {"phase": "disconnected", "session_id"}; otherwise nothing. `emit` may be empty (the store is
// still emptied).
boost::asio::awaitable<void> emit_extension_disconnected(ExtensionBridgeState& state, BridgeEventSink emit,
                                                         std::string session_id);

}  // namespace quorval::chrome_extension
