#pragma once

// Reading the text of one document inside a granted folder: the path checks, the private copy and
// the native helper's extraction. Plain synchronous functions without shared state; each read has
// its own task folder and its own helper process, so reads may run side by side on blocking threads.
//
// The document is opened once, without following a link in its last component, and everything that
// matters is taken from that open file: whether it lies inside the grant (its real path, read back
// from the open descriptor), its size and the bytes copied. A link swapped between the check and the
// copy therefore cannot make the read leave the granted folder.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_value.h"
#include "operator/platform/helper.h"
#include "worker/worker_host.h"

namespace quorval::worker {

inline constexpr char kDocumentLogTarget[] = "quorval_desktop_lib::worker::dispatch::document";
inline constexpr std::size_t kMaxRelativePathBytes = 1024;
inline constexpr std::uint64_t kMaxDocumentBytes = 104857600;
inline constexpr std::uint64_t kMaxDocumentChars = 200000;

enum class DocumentMode : std::uint8_t { auto_ = 0, ocr = 1, pdf_text = 2 };

// An open document inside its grant. Owns the descriptor.
class GrantedFile {
 public:
  GrantedFile(int fd, std::filesystem::path path, std::uint64_t size)
      : fd_(fd), path_(std::move(path)), size_(size) {}
  GrantedFile(GrantedFile&& o) noexcept;
  GrantedFile& operator=(GrantedFile&& o) noexcept;
  GrantedFile(const GrantedFile&) = delete;
  GrantedFile& operator=(const GrantedFile&) = delete;
  ~GrantedFile();

  int fd() const { return fd_; }
  // The real path of the open file.
  const std::filesystem::path& path() const { return path_; }
  std::uint64_t size() const { return size_; }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
  std::uint64_t size_ = 0;
};

// The file `relative_path` names inside `grant_folder`, opened for reading, or one of invalid_path,
// folder_unavailable, file_not_found, outside_granted_folder, file_too_large.
std::expected<GrantedFile, TaskError> resolve_in_grant(const std::filesystem::path& grant_folder,
                                                       std::string_view relative_path);

struct DocumentReadOptions {
  // The helper road (document reads send no input, so it watches no input controls).
  operator_::platform::NativeHelper helper = operator_::platform::NativeHelper(nullptr);
  // Where task folders are made; empty: the user's temporary folder.
  std::filesystem::path temp_root;
};

// The result object {chars, pages, text, truncated}, or the read's one TaskError. `max_chars` is
// 1 to 200000 as the dispatcher settles it. `cancel` stops a helper request in flight.
std::expected<core::JsonValue, TaskError> read_document(const std::filesystem::path& grant_folder,
                                                        std::string_view relative_path, DocumentMode mode,
                                                        std::uint64_t max_chars,
                                                        const operator_::platform::CancelFlag& cancel,
                                                        const DocumentReadOptions& options);

// Removes the folder and everything in it; a failure is only logged.
void remove_task_folder(const std::filesystem::path& task_folder);

// Whether the foreground application's name holds the hint (no hint, or a blank one, matches all).
bool app_hint_matches(std::string_view application, const std::optional<std::string>& app_hint);

}  // namespace quorval::worker
