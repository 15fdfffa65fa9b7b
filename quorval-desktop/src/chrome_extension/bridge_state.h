#pragma once

// The shared bridge state: what the bridge start, the teardown, the accept loop, every connection task
// and every sender of extension commands share. Held by reference counting (ChromeExtensionState, the
// accept loop, each connection task); it lives from start-up to exit and is never replaced.
//
// Every asynchronous field is a fair lock of its own that guards exactly that field. Lock order: the
// bridge setup lock, then at most one field lock at a time. The extension stop hook's plain lock is
// never held across a wait or across the call of the hook. The accepting flag is read and written
// without a lock; its writers hold the setup lock (start) or the refresh lock (refresh).

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/channel.h"
#include "core/json_value.h"
#include "core/sync.h"
#include "core/watch.h"

namespace quorval::chrome_extension {

// The outcome of one extension command: the extension's whole reply frame, or one sentence.
using ExtensionReply = std::expected<core::JsonValue, std::string>;

// One command on its way to the live connection, with the slot its reply goes to.
struct ExtensionCommandItem {
  core::JsonValue command;
  core::OneshotSender<ExtensionReply> reply;
};

inline constexpr std::size_t kCommandChannelCapacity = 16;

// The sending end of the live connection's command channel. `serial` tells connections apart (for
// caches keyed by the connection they were filled on); it is never reused within a run.
struct ConnectionSender {
  core::Sender<ExtensionCommandItem> sender;
  std::uint64_t serial = 0;
  bool is_open() const { return !sender.is_closed(); }
};

// The handles that tie one extension relay together, made when it connects; copies share every
// handle. The lease record holds the attachment of the extension's current lease.
//  - run_state: 0 running, 1 yield requested, 2 stop requested, 3 lease lost; changed only by the
//    one-step transitions (core/watch.h), which the bridge applies on "stop_all" and "lease_expired";
//  - end_reason: 255 until the relay pump sets its RelayEndReason, its last act;
//  - in_flight_write: set by the pump while a write command is out at the extension;
//  - identity: tells two relays apart even when their texts are equal.
struct RelayAttachment {
  std::string session_id;  // also the lease's task id
  std::string generation;
  core::StatusValue run_state{0};
  core::StatusValue end_reason{core::StatusValue::unset};
  std::shared_ptr<std::atomic<bool>> in_flight_write = std::make_shared<std::atomic<bool>>(false);
  bool background = false;
  std::shared_ptr<const int> identity = std::make_shared<const int>(0);

  bool same_relay(const RelayAttachment& other) const { return identity == other.identity; }
};
using ExtensionLease = RelayAttachment;

// One remembered page observation of a relay session.
struct ActivityEntry {
  std::string session_id;
  std::string generation;
  std::string tab_id;
  std::string document_id;
  std::string url;
  std::string title;  // at most 500 characters
  std::string method;
  std::uint64_t frame_id = 0;
};

inline constexpr std::size_t kMaxActivityEntries = 32;

// Recent page observations of relay sessions, oldest first, and the last observation of any session.
struct ActivityStore {
  std::deque<ActivityEntry> entries;
  std::optional<ActivityEntry> latest;
  void clear() {
    entries.clear();
    latest.reset();
  }
};

// The last extension hello of the browser-session side, with the connection it was asked on.
struct HelloCacheEntry {
  std::uint64_t connection_serial = 0;
  bool background_leases = false;
};

using ExtensionStopHook = std::function<void()>;

struct ExtensionBridgeState {
  ExtensionBridgeState() = default;
  ExtensionBridgeState(const ExtensionBridgeState&) = delete;
  ExtensionBridgeState& operator=(const ExtensionBridgeState&) = delete;

  core::AsyncMutex<std::optional<std::string>> bridge_extension_id;
  core::AsyncMutex<std::optional<std::string>> bridge_token;
  core::AsyncMutex<std::optional<ConnectionSender>> connection_sender;
  core::AsyncMutex<std::optional<ExtensionLease>> extension_lease;
  // Taking the sender out (dropping it) ends the live connection.
  core::AsyncMutex<std::optional<core::OneshotSender<std::monostate>>> connection_stop;
  core::AsyncMutex<ActivityStore> activity_store;
  core::AsyncMutex<> preview_lock;
  // Serialises bridge start, teardown and connection admission.
  core::AsyncMutex<> setup_lock;
  core::AsyncMutex<std::optional<HelloCacheEntry>> hello_cache;
  core::PoisonLock<ExtensionStopHook> extension_stop_hook{"extension stop hook poisoned"};
  std::atomic<bool> accepting{false};
  // Set once a bridge start has written the connection file, so the program's exit removes it.
  std::atomic<bool> connection_file_written{false};
  // Source of ConnectionSender::serial.
  std::atomic<std::uint64_t> next_connection_serial{1};
  // How many reply slots the live connection holds (commands out whose caller still waits).
  std::atomic<std::size_t> reply_slots{0};
};

// A new shared bridge state, every field empty and the accepting flag clear.
std::shared_ptr<ExtensionBridgeState> new_extension_bridge_state();

// Stores the hook, dropping an earlier one; a broken lock drops the new hook and leaves the slot as
// it was.
void set_extension_stop_hook(ExtensionBridgeState& state, ExtensionStopHook hook);

// A copy of the registered hook; empty when none is registered or the lock is broken.
ExtensionStopHook extension_stop_hook(ExtensionBridgeState& state);

}  // namespace quorval::chrome_extension
