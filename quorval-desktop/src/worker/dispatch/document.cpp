// The executor of "document_ocr": reads its payload, settles the mode and the limit, finds the grant
// and runs the read on the blocking pool.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "core/json_record.h"
#include "worker/dispatch/executors.h"
#include "worker/document_read.h"

namespace quorval::worker::dispatch {

namespace {

struct DocumentPayload {
  std::string grant_id;
  std::string relative_path;
  std::optional<std::string> mode;
  std::optional<std::uint64_t> max_chars;
};

inline auto describe_json(std::type_identity<DocumentPayload>) {
  using P = DocumentPayload;
  return core::json_record<P>("Payload", core::required_field("grant_id", &P::grant_id),
                              core::required_field("relative_path", &P::relative_path),
                              core::defaulted_field("mode", &P::mode),
                              core::defaulted_field("max_chars", &P::max_chars));
}

std::optional<DocumentMode> settle_mode(const std::optional<std::string>& mode) {
  if (!mode || *mode == "auto") return DocumentMode::auto_;
  if (*mode == "ocr") return DocumentMode::ocr;
  if (*mode == "pdf_text") return DocumentMode::pdf_text;
  return std::nullopt;
}

std::uint64_t settle_limit(std::optional<std::uint64_t> max_chars) {
  if (!max_chars) return kMaxDocumentChars;
  return std::clamp<std::uint64_t>(*max_chars, 1, kMaxDocumentChars);
}

}  // namespace

boost::asio::awaitable<ExecutorResult> run_document_task(core::JsonValue payload,
                                                         std::shared_ptr<TaskContext> context,
                                                         DispatchServices services) {
  auto read = core::read_json<DocumentPayload>(payload);
  if (!read) co_return std::unexpected(TaskError{"invalid_payload", "The document task is malformed."});
  // The mode is checked before the grant.
  auto mode = settle_mode(read->mode);
  if (!mode) co_return std::unexpected(TaskError{"invalid_payload", "Unknown document reading mode."});
  auto folder = find_grant_path(context->worker, read->grant_id);
  if (!folder) {
    co_return std::unexpected(
        TaskError{"folder_not_granted", "That folder is not granted on this computer."});
  }
  const auto limit = settle_limit(read->max_chars);
  // Everything the job needs is copied into it: the executor may be dropped while the read goes on.
  auto job = [folder = std::move(*folder), rel = std::move(read->relative_path), mode = *mode, limit,
              flag = context->control->cancel_flag,
              options = DocumentReadOptions{services.helper, services.temp_root}] {
    operator_::platform::CancelFlag cancel = [flag] { return flag->load(); };
    return read_document(folder, rel, mode, limit, cancel, options);
  };
  auto done = co_await run_job(services.blocking, std::move(job));
  if (!done) {
    co_return std::unexpected(TaskError{"extraction_failed", "Reading the document stopped unexpectedly."});
  }
  co_return std::move(*done);
}

}  // namespace quorval::worker::dispatch
