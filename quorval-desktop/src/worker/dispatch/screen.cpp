// The executor of "screen_read": one guarded observation of the application in front, checked
// against the task's hint.

#include <optional>
#include <string>
#include <type_traits>

#include "core/json_record.h"
#include "operator/foreground.h"
#include "worker/dispatch/executors.h"
#include "worker/document_read.h"

namespace quorval::worker::dispatch {

namespace {

struct ScreenPayload {
  std::optional<std::string> app_hint;
};

inline auto describe_json(std::type_identity<ScreenPayload>) {
  using P = ScreenPayload;
  return core::json_record<P>("Payload", core::defaulted_field("app_hint", &P::app_hint));
}

TaskError capture_stopped() {
  return {"capture_failed", "The screen capture stopped unexpectedly."};
}

}  // namespace

boost::asio::awaitable<ExecutorResult> run_screen_task(core::JsonValue payload, DispatchServices services) {
  // A payload that does not read is a task without a hint.
  std::optional<std::string> hint;
  if (auto read = core::read_json<ScreenPayload>(payload)) hint = std::move(read->app_hint);
  if (!services.operator_state) co_return std::unexpected(capture_stopped());
  auto job = [state = services.operator_state, helper = services.helper] {
    auto seen = operator_::observe_for_dispatch(*state, helper);
    // The observation scope stays with the pool thread otherwise, where an operator step could
    // later act on it.
    operator_::platform::reset_this_thread_observation();
    return seen;
  };
  auto done = co_await run_job(services.blocking, std::move(job));
  if (!done) co_return std::unexpected(capture_stopped());
  if (!*done) co_return std::unexpected(TaskError{"capture_failed", std::move(done->error())});
  auto& seen = **done;
  if (!app_hint_matches(seen.application, hint)) {
    co_return std::unexpected(
        TaskError{"app_not_foreground", "The expected app is not in front on this computer."});
  }
  core::JsonValue result = core::JsonValue::object();
  result.set("app", std::move(seen.application));
  result.set("hash", std::move(seen.screenshot_hash));
  result.set("text", cut_at_char_boundary(seen.visible_text, kMaxDocumentChars).first);
  result.set("window_title",
             seen.window_title ? core::JsonValue(std::move(*seen.window_title)) : core::JsonValue());
  co_return result;
}

}  // namespace quorval::worker::dispatch
