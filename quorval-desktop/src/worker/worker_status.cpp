#include "worker/worker_status.h"

#include <algorithm>

#include "core/json_writer.h"

namespace quorval::worker {
namespace {

void opt_string(core::JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}

void str(core::JsonWriter& w, std::string_view key, std::string_view v) {
  w.key(key);
  w.string(v);
}

std::expected<std::string, std::string> finish(core::JsonWriter&& w) {
  auto text = std::move(w).finish();
  if (!text) return std::unexpected(text.error().message);
  return std::move(*text);
}

}  // namespace

std::string_view connection_state_word(ConnectionState state) noexcept {
  switch (state) {
    case ConnectionState::signed_out:
      return "signed_out";
    case ConnectionState::connecting:
      return "connecting";
    case ConnectionState::online:
      return "online";
    case ConnectionState::offline:
      return "offline";
    case ConnectionState::paused:
      return "paused";
  }
  return "offline";
}

std::string_view stop_reason_word(LeaseSignal reason) noexcept {
  switch (reason) {
    case LeaseSignal::cancelled:
      return "cancelled";
    case LeaseSignal::stopped_by_user:
      return "stopped_by_user";
    case LeaseSignal::lease_lost:
      return "lease_lost";
    case LeaseSignal::shutdown:
      return "shutdown";
    case LeaseSignal::signed_out:
      return "signed_out";
  }
  return "cancelled";
}

std::vector<std::string> capability_list(const ProbeResult& p, bool ledger_ready, bool has_folder_grant) {
  std::vector<std::string> out;
  if (p.extension_found && p.extension_connected) out.emplace_back(kCapBrowserExtension);
  if (ledger_ready && has_folder_grant && p.helper_document_ocr) out.emplace_back(kCapDocumentOcr);
  bool screen = ledger_ready && p.helper_accessibility && p.helper_screen_capture;
  if (screen) out.emplace_back(kCapDesktopScreenRead);
  if (screen && p.operator_ready) out.emplace_back(kCapDesktopOperator);
  std::sort(out.begin(), out.end());
  return out;
}

std::string extension_word(const ProbeResult& p) {
  if (p.extension_recording) return "recording";
  if (p.extension_found) return p.extension_connected ? "connected" : "unsupported";
  return "needs_chrome";
}

std::expected<std::string, std::string> status_json(const WorkerStatus& s) {
  core::JsonWriter w;
  w.begin_object();
  str(w, "state", connection_state_word(s.state));
  opt_string(w, "device_id", s.device_id);
  opt_string(w, "user_id", s.user_id);
  opt_string(w, "base_url", s.base_url);
  w.key("transport");
  if (s.transport) {
    w.string(*s.transport == Transport::websocket ? "websocket" : "long_poll");
  } else {
    w.null();
  }
  w.key("paused");
  w.boolean(s.paused);
  w.key("running");
  w.begin_array();
  for (const auto& t : s.running) {
    w.begin_object();
    str(w, "task_id", t.task_id);
    str(w, "kind", t.kind);
    opt_string(w, "bot_name", t.bot_name);
    str(w, "started_at", t.started_at);
    w.end_object();
  }
  w.end_array();
  w.key("queue");
  w.unsigned_integer(s.queue);
  w.key("capabilities");
  w.begin_array();
  for (const auto& c : s.capabilities) w.string(c);
  w.end_array();
  str(w, "extension", s.extension);
  opt_string(w, "last_error", s.last_error);
  w.key("preferences");
  core::write_json_into(w, s.preferences);
  w.key("folder_grants");
  w.begin_array();
  for (const auto& g : s.folder_grants) {
    w.begin_object();
    str(w, "id", g.id);
    str(w, "name", g.name);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return finish(std::move(w));
}

std::expected<std::string, std::string> event_json(const WorkerEvent& e) {
  core::JsonWriter w;
  w.begin_object();
  std::visit(
      [&w](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, event::TaskStarted>) {
          str(w, "kind", "task_started");
          str(w, "task_id", v.task_id);
          str(w, "task_kind", v.task_kind);
          opt_string(w, "bot_name", v.bot_name);
        } else if constexpr (std::is_same_v<T, event::TaskFinished>) {
          str(w, "kind", "task_finished");
          str(w, "task_id", v.task_id);
          str(w, "task_kind", v.task_kind);
          opt_string(w, "bot_name", v.bot_name);
          str(w, "outcome", v.outcome);
          if (v.report) str(w, "report", *v.report);
        } else if constexpr (std::is_same_v<T, event::ConsentNeeded>) {
          str(w, "kind", "consent_needed");
          str(w, "task_id", v.task_id);
          opt_string(w, "bot_name", v.bot_name);
          str(w, "app", v.app);
          w.key("estimate_s");
          w.unsigned_integer(v.estimate_s);
        } else if constexpr (std::is_same_v<T, event::Notify>) {
          str(w, "kind", "notify");
          str(w, "title", v.title);
          str(w, "body", v.body);
          opt_string(w, "route", v.route);
        } else {
          str(w, "kind", "stopped");
          str(w, "source", v.source);
        }
      },
      static_cast<const WorkerEvent::variant&>(e));
  w.end_object();
  return finish(std::move(w));
}

}  // namespace quorval::worker
