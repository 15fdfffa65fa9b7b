// The relay session commands of the web interface: connect, disconnect and preview.

#include <utility>

#include "chrome_extension/bridge_round_trip.h"
#include "chrome_extension/chrome_extension_state.h"
#include "chrome_extension/extension_activity.h"
#include "chrome_extension/extension_commands.h"
#include "chrome_extension/relay_connect.h"
#include "chrome_extension/teach_recording.h"
#include "core/clock.h"
#include "core/json_writer.h"

namespace quorval::chrome_extension {

namespace {

constexpr std::string_view kAnotherSessionOwns = "Another session owns the Chrome extension";
constexpr std::string_view kPreviewBusy = "A browser preview is already being captured";
constexpr std::string_view kNoObservedTab = "Waiting for Plavex to read an authorized tab";
constexpr std::string_view kTaskNoLongerActive = "This Plavex browser task is no longer active";
constexpr std::string_view kPreviewUnavailable = "The browser preview is unavailable";
constexpr std::string_view kPreviewTargetChanged =
    "The browser preview target changed; waiting for a fresh observation";
constexpr std::string_view kPreviewTabMoved = "Plavex moved to another tab while capturing this preview";

// How long a disconnect waits for the extension to give the ended session's lease back.
constexpr auto kSessionReleaseTimeout = std::chrono::seconds(5);

core::CommandResult refuse(std::string_view sentence) {
  return std::unexpected(std::string(sentence));
}

BridgeEventSink app_events(const AppHandle& app) {
  if (!app) return {};
  std::weak_ptr<shell::App> weak = app;
  return [weak](std::string_view event, const core::JsonValue& payload) {
    if (auto a = weak.lock()) (void)a->emit(event, payload);
  };
}

}  // namespace

Task<core::CommandResult> chrome_extension_connect(AppHandle app, std::string session_id,
                                                   std::string relay_url, std::string ticket,
                                                   std::string origin, std::optional<Strings> allowed_origins,
                                                   std::optional<bool> allow_navigation,
                                                   std::optional<std::string> task_profile) {
  RelayConnectRequest request;
  request.session_id = std::move(session_id);
  request.relay_url = std::move(relay_url);
  request.ticket = std::move(ticket);
  // With a scope given, `origin` is not used at all.
  request.origins = allowed_origins ? std::move(*allowed_origins) : Strings{std::move(origin)};
  request.task_profile = std::move(task_profile);
  request.allow_navigation = allow_navigation.value_or(false);
  request.background = false;
  auto connecting = connect_extension_relay(relay_runtime(app), std::move(request));
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  co_return core::command_null();
}

Task<core::CommandResult> chrome_extension_disconnect(AppHandle app, ChromeExtensionState& state,
                                                      std::string session_id) {
  ExtensionBridgeState& bridge = *state.bridge;
  auto slot = co_await state.relay_connection.lock();
  if (*slot) {
    if ((*slot)->session_id != session_id) co_return refuse(kAnotherSessionOwns);
    // An aborted pump stops at its next wait, without its closing release or end-of-activity event.
    auto relay = std::move(**slot);
    slot->reset();
    relay.pump.abort();
    // The session ends and the extension's connection stays: a session that follows at once finds
    // the extension connected instead of waiting out its reconnect. The aborted pump gives no lease
    // back, so the lease is given back here, within a short deadline.
    std::optional<ExtensionLease> lease;
    {
      auto held = co_await bridge.extension_lease.lock();
      if (*held && (*held)->session_id == session_id) {
        lease = std::move(**held);
        held->reset();
      }
    }
    if (lease) {
      auto params = core::JsonValue::object();
      params.set("generation", lease->generation);
      params.set("task_id", lease->session_id);
      core::SystemClock clock;
      auto releasing = send_extension_command(bridge, extension_command("lease.release", std::move(params)),
                                              clock, kSessionReleaseTimeout);
      (void)co_await std::move(releasing);
    }
    auto ending = emit_extension_disconnected(bridge, app_events(app), session_id);
    co_await std::move(ending);
    co_return core::command_null();
  } else {
    // A running recording keeps its bridge connection.
    auto recording = is_recording_active(state);
    if (co_await std::move(recording)) co_return core::command_null();
  }

  std::optional<core::OneshotSender<std::monostate>> stop;
  {
    auto held = co_await bridge.connection_stop.lock();
    stop = std::move(*held);
    held->reset();
  }
  if (stop) stop->send(std::monostate{});
  std::optional<ConnectionSender> sender;
  {
    auto held = co_await bridge.connection_sender.lock();
    sender = std::move(*held);
    held->reset();
  }
  sender.reset();
  auto ending = emit_extension_disconnected(bridge, app_events(app), session_id);
  co_await std::move(ending);
  co_return core::command_null();
}

Task<core::CommandResult> chrome_extension_preview(ChromeExtensionState& state, std::string session_id) {
  ExtensionBridgeState& bridge = *state.bridge;
  auto preview_hold = bridge.preview_lock.try_lock();
  if (!preview_hold) co_return refuse(kPreviewBusy);

  ActivityEntry target;
  {
    auto store = co_await bridge.activity_store.lock();
    if (!store->latest || store->latest->session_id != session_id) co_return refuse(kNoObservedTab);
    target = *store->latest;
  }
  {
    auto slot = co_await state.relay_connection.lock();
    bool active =
        *slot && (*slot)->session_id == session_id && (*slot)->pump.valid() && !(*slot)->pump.is_finished();
    if (!active) co_return refuse(kTaskNoLongerActive);
  }

  auto params = core::JsonValue::object();
  params.set("document_id", target.document_id);
  params.set("frame_id", target.frame_id);
  params.set("generation", target.generation);
  params.set("tab_id", target.tab_id);
  params.set("task_id", session_id);
  core::SystemClock clock;
  auto sending = send_extension_command(bridge, extension_command("page.preview", std::move(params)), clock);
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));

  if (const auto* error = reply->is_object() ? reply->find("error") : nullptr; error && !error->is_null()) {
    const auto* message = error->is_object() ? error->find("message") : nullptr;
    if (message && message->is_string()) co_return std::unexpected(message->as_string());
    co_return refuse(kPreviewUnavailable);
  }
  core::JsonValue* result = reply->is_object() ? reply->find("result") : nullptr;
  if (!result || !result->is_object()) co_return refuse(kPreviewTargetChanged);
  const auto* tab = result->find("tab_id");
  const auto* frame = result->find("frame_id");
  const auto* document = result->find("document_id");
  bool same_target = tab && tab->is_string() && tab->as_string() == target.tab_id && frame &&
                     frame->is_integer() && !frame->is_negative_integer() &&
                     frame->as_unsigned_integer() == target.frame_id && document && document->is_string() &&
                     document->as_string() == target.document_id;
  if (!same_target) co_return refuse(kPreviewTargetChanged);

  auto store = co_await bridge.activity_store.lock();
  if (!store->latest || !match_activity_entry(*store->latest, target.session_id, target.generation,
                                              target.tab_id, target.frame_id, target.document_id))
    co_return refuse(kPreviewTabMoved);
  const auto* url = result->find("url");
  std::string address = url && url->is_string() ? page_address(url->as_string()) : std::string();
  result->set("url", std::move(address));
  result->set("session_id", session_id);
  result->set("method", target.method);
  co_return core::command_value(result->canonical());
}

}  // namespace quorval::chrome_extension
