#include "worker/document_read.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

#include "core/json_reader.h"
#include "core/logging.h"
#include "core/random.h"
#include "core/unicode.h"
#include "worker/dispatch/task_dispatch.h"

namespace quorval::worker {
namespace fs = std::filesystem;

namespace {

TaskError invalid_path() {
  return {"invalid_path", "The document path is not valid."};
}
TaskError folder_unavailable() {
  return {"folder_unavailable", "The granted folder is no longer available on this computer."};
}
TaskError file_not_found() {
  return {"file_not_found", "The document was not found."};
}
TaskError outside_grant() {
  return {"outside_granted_folder", "The document is outside the folders granted on this computer."};
}
TaskError too_large() {
  return {"file_too_large", "The document is too large to read."};
}
TaskError unsupported_file() {
  return {"unsupported_file", "Only PDFs and images can be read."};
}
TaskError no_private_space() {
  return {"extraction_failed", "No private space to read the document."};
}
TaskError not_opened() {
  return {"extraction_failed", "The document could not be opened."};
}
TaskError file_changed() {
  return {"file_changed", "The document changed while it was being read."};
}

// The plain names of a relative path, or none when it breaks a rule. Both slashes separate; empty
// and "." names inside the path are dropped.
std::optional<std::vector<std::string>> plain_components(std::string_view rel) {
  if (rel.empty() || rel.size() > kMaxRelativePathBytes) return std::nullopt;
  if (rel.find('\0') != std::string_view::npos) return std::nullopt;
  if (rel.front() == '/' || rel.front() == '\\') return std::nullopt;  // a root, or a share's "\\"
  std::vector<std::string> out;
  std::size_t start = 0;
  bool first = true;
  while (start <= rel.size()) {
    auto end = rel.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = rel.size();
    auto name = rel.substr(start, end - start);
    start = end + 1;
    if (first) {
      first = false;
      if (name == ".") return std::nullopt;
      // A drive prefix ("C:"), as the service's paths may be written for Windows.
      if (name.size() >= 2 && name[1] == ':' &&
          ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
        return std::nullopt;
      }
    }
    if (name.empty() || name == ".") continue;
    if (name == "..") return std::nullopt;
    out.emplace_back(name);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Strictly below `folder`, component by component.
bool strictly_inside(const fs::path& target, const fs::path& folder) {
  auto t = target.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++t) {
    if (f->empty()) continue;  // a trailing separator of the folder
    if (t == target.end() || *t != *f) return false;
  }
  for (; t != target.end(); ++t) {
    if (!t->empty()) return true;
  }
  return false;
}

std::optional<fs::path> fd_real_path(int fd) {
  std::array<char, 4096> buf{};
  auto link = "/proc/self/fd/" + std::to_string(fd);
  auto n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  return fs::path(std::string(buf.data(), static_cast<std::size_t>(n)));
}

enum class FileKind { pdf, image };

std::optional<FileKind> classify(const fs::path& file, DocumentMode mode, std::string& ext_out) {
  auto ext = file.extension().string();
  if (ext.size() < 2 || !core::is_valid_utf8(ext)) return std::nullopt;
  ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  static constexpr std::array<std::string_view, 10> kImages = {"png", "jpg", "jpeg", "tif",  "tiff",
                                                               "bmp", "gif", "heic", "heif", "webp"};
  std::optional<FileKind> kind;
  if (ext == "pdf") {
    kind = FileKind::pdf;
  } else if (std::find(kImages.begin(), kImages.end(), ext) != kImages.end()) {
    kind = FileKind::image;
  }
  if (!kind || (mode == DocumentMode::pdf_text && *kind != FileKind::pdf)) return std::nullopt;
  ext_out = std::move(ext);
  return kind;
}

// Removes the task folder on every way out once it exists.
class TaskFolder {
 public:
  explicit TaskFolder(fs::path path) : path_(std::move(path)) {}
  TaskFolder(const TaskFolder&) = delete;
  TaskFolder& operator=(const TaskFolder&) = delete;
  ~TaskFolder() { remove_task_folder(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::optional<fs::path> make_task_folder(const fs::path& temp_root) {
  fs::path root = temp_root;
  if (root.empty()) {
    std::error_code ec;
    root = fs::temp_directory_path(ec);
    if (ec) return std::nullopt;
  }
  // The helper opens the copy without following any link on its path, so the folder is named by
  // its canonical path: a temporary folder reached through a link would otherwise refuse every read.
  {
    std::error_code ec;
    root = fs::canonical(root, ec);
    if (ec) return std::nullopt;
  }
  auto folder = root / ("quorval-task-" + core::random_alphanumeric(20));
  // One new folder that only this user may enter; an existing one of that name is a failure.
  if (::mkdir(folder.c_str(), 0700) != 0) return std::nullopt;
  return folder;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Copies from the start of `in` to `out` until its end, or until more than `limit` bytes were
// copied (the file grew: the size check will refuse it). The bytes copied, or none on an error.
std::optional<std::uint64_t> copy_open_file(int in, int out, std::uint64_t limit) {
  std::uint64_t copied = 0;
  bool kernel_copy = true;
  off_t offset = 0;
  while (copied <= limit) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(limit + 1 - copied, 1 << 24));
    ssize_t n;
    off_t at = offset;
    if (kernel_copy) {
      n = ::copy_file_range(in, &at, out, nullptr, chunk, 0);
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        kernel_copy = false;  // not between these file systems: the older road
        continue;
      }
    } else {
      n = ::sendfile(out, in, &at, chunk);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    offset += n;
    copied += static_cast<std::uint64_t>(n);
  }
  return copied;
}

}  // namespace

GrantedFile::GrantedFile(GrantedFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)), size_(o.size_) {}

GrantedFile& GrantedFile::operator=(GrantedFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
    size_ = o.size_;
  }
  return *this;
}

GrantedFile::~GrantedFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<GrantedFile, TaskError> resolve_in_grant(const fs::path& grant_folder,
                                                       std::string_view relative_path) {
  auto names = plain_components(relative_path);
  if (!names) return std::unexpected(invalid_path());
  std::error_code ec;
  auto folder = fs::canonical(grant_folder, ec);
  if (ec) return std::unexpected(folder_unavailable());
  fs::path joined = folder;
  for (const auto& n : *names) joined /= n;
  auto target = fs::canonical(joined, ec);
  if (ec) return std::unexpected(file_not_found());
  // Checked on the path first, so nothing outside the grant is ever opened...
  if (!strictly_inside(target, folder)) return std::unexpected(outside_grant());
  // ... and again on the open file: a link put in place since then is not followed, and a folder
  // swapped on the way shows in the descriptor's real path.
  Fd fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(file_not_found());
  auto real = fd_real_path(fd.get());
  if (!real) return std::unexpected(file_not_found());
  if (!strictly_inside(*real, folder)) return std::unexpected(outside_grant());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(file_not_found());
  if (static_cast<std::uint64_t>(st.st_size) > kMaxDocumentBytes) return std::unexpected(too_large());
  return GrantedFile(fd.release(), std::move(*real), static_cast<std::uint64_t>(st.st_size));
}

std::expected<core::JsonValue, TaskError> read_document(const fs::path& grant_folder,
                                                        std::string_view relative_path, DocumentMode mode,
                                                        std::uint64_t max_chars,
                                                        const operator_::platform::CancelFlag& cancel,
                                                        const DocumentReadOptions& options) {
  auto file = resolve_in_grant(grant_folder, relative_path);
  if (!file) return std::unexpected(std::move(file.error()));
  std::string ext;
  auto kind = classify(file->path(), mode, ext);
  if (!kind) return std::unexpected(unsupported_file());

  auto made = make_task_folder(options.temp_root);
  if (!made) return std::unexpected(no_private_space());
  TaskFolder folder(std::move(*made));

  const auto copy_path = folder.path() / ("document." + ext);
  std::uint64_t copied = 0;
  {
    Fd out(::open(copy_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (out.get() < 0) return std::unexpected(not_opened());
    auto n = copy_open_file(file->fd(), out.get(), file->size());
    if (!n) return std::unexpected(not_opened());
    copied = *n;
  }

  // The path must still lead to the same file, and the file must still be as large as the copy.
  auto again = resolve_in_grant(grant_folder, relative_path);
  if (!again || again->path() != file->path()) return std::unexpected(file_changed());
  struct stat first {};
  struct stat second {};
  if (::fstat(file->fd(), &first) != 0 || ::fstat(again->fd(), &second) != 0) {
    return std::unexpected(file_changed());
  }
  if (first.st_dev != second.st_dev || first.st_ino != second.st_ino ||
      static_cast<std::uint64_t>(first.st_size) != copied) {
    return std::unexpected(file_changed());
  }

  core::JsonValue request = core::JsonValue::object();
  request.set("max_chars", max_chars);
  request.set("ocr_fallback", mode == DocumentMode::auto_);
  const bool as_pdf = *kind == FileKind::pdf && mode != DocumentMode::ocr;
  request.set("operation", as_pdf ? "pdf_text" : "ocr_file");
  request.set("path", copy_path.string());
  auto reply = options.helper.run_document_operation(std::move(request), cancel);
  if (!reply) return std::unexpected(TaskError{"extraction_failed", std::move(reply.error())});

  std::string text;
  std::uint64_t pages = 1;
  bool helper_cut = false;
  std::vector<std::uint64_t> unread;
  if (reply->is_object()) {
    if (const auto* t = reply->find("text"); t && t->is_string()) text = t->as_string();
    if (const auto* p = reply->find("pages"); p && p->is_integer() && !p->is_negative_integer()) {
      pages = p->as_unsigned_integer();
    }
    if (const auto* c = reply->find("truncated"); c && c->is_bool()) helper_cut = c->as_bool();
    // Pages the helper could not read (a scan it could not recognise): named in the result, whose
    // text is then not the document's whole text.
    if (const auto* u = reply->find("unread_pages"); u && u->is_array()) {
      for (const auto& n : u->as_array()) {
        if (n.is_integer() && !n.is_negative_integer() && n.as_unsigned_integer() >= 1 &&
            n.as_unsigned_integer() <= pages && unread.size() < pages) {
          unread.push_back(n.as_unsigned_integer());
        }
      }
    }
  }
  auto [kept, cut] = dispatch::cut_at_char_boundary(text, max_chars);
  core::JsonValue result = core::JsonValue::object();
  result.set("chars", static_cast<std::uint64_t>(core::char_count(kept)));
  result.set("pages", pages);
  result.set("text", std::move(kept));
  result.set("truncated", cut || helper_cut || !unread.empty());
  if (!unread.empty()) {
    core::JsonValue pages_unread = core::JsonValue::array();
    for (auto n : unread) pages_unread.push_back(n);
    result.set("unread_pages", std::move(pages_unread));
  }
  return result;
}

void remove_task_folder(const fs::path& task_folder) {
  std::error_code ec;
  fs::remove_all(task_folder, ec);
  if (ec) core::logger(kDocumentLogTarget)->warn("task folder cleanup failed: {}", ec.message());
}

bool app_hint_matches(std::string_view application, const std::optional<std::string>& app_hint) {
  if (!app_hint) return true;
  auto hint = core::trim_white_space(*app_hint);
  if (hint.empty()) return true;
  return core::to_lower(application).find(core::to_lower(hint)) != std::string::npos;
}

}  // namespace quorval::worker
