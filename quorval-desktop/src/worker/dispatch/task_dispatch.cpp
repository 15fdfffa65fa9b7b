#include "worker/dispatch/task_dispatch.h"

#include "worker/dispatch/executors.h"

namespace quorval::worker::dispatch {

DispatchServices services_of(const Worker& worker) {
  DispatchServices services;
  services.blocking = worker.config().blocking;
  return services;
}

boost::asio::awaitable<std::expected<core::JsonValue, TaskError>> run_device_task(
    std::string kind, core::JsonValue payload, std::shared_ptr<TaskContext> context,
    DispatchServices services) {
  // Compared byte for byte: "Document_OCR" or "screen_read " are other kinds.
  if (kind == "document_ocr") {
    auto op = run_document_task(std::move(payload), std::move(context), std::move(services));
    co_return co_await std::move(op);
  }
  if (kind == "screen_read") {
    auto op = run_screen_task(std::move(payload), std::move(services));
    co_return co_await std::move(op);
  }
  if (kind == "operator") {
    auto op = run_operator_task(std::move(payload), std::move(context));
    co_return co_await std::move(op);
  }
  co_return std::unexpected(
      TaskError{"unsupported_kind", "This version of Quorval cannot run this kind of task."});
}

boost::asio::awaitable<std::expected<core::JsonValue, TaskError>> run_device_task(
    std::string kind, core::JsonValue payload, std::shared_ptr<TaskContext> context) {
  DispatchServices services;
  if (auto worker = context ? context->worker.lock() : nullptr) services = services_of(*worker);
  auto op = run_device_task(std::move(kind), std::move(payload), std::move(context), std::move(services));
  co_return co_await std::move(op);
}

std::pair<std::string, bool> cut_at_char_boundary(std::string_view text, std::uint64_t n) {
  std::size_t at = 0;
  for (std::uint64_t steps = 0; steps < n && at < text.size(); ++steps) {
    ++at;
    // Continuation bytes belong to the character just passed.
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  if (at >= text.size()) return {std::string(text), false};
  return {std::string(text.substr(0, at)), true};
}

std::optional<std::filesystem::path> find_grant_path(const std::weak_ptr<Worker>& worker,
                                                     std::string_view grant_id) {
  auto w = worker.lock();
  if (!w) return std::nullopt;
  auto g = w->lock_worker();
  for (const auto& grant : g->settings.folder_grants) {
    if (grant.id == grant_id) return std::filesystem::path(grant.path);
  }
  return std::nullopt;
}

}  // namespace quorval::worker::dispatch
