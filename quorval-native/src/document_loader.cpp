#include "document_loader.h"
#include "fd.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <expected>
#include <optional>
#include <string_view>

#include "document_module.h"
#include "documents.h"

#ifndef QUORVAL_TESSDATA_DEFAULT
#define QUORVAL_TESSDATA_DEFAULT ""
#endif

namespace quorval::native {

namespace {

// Far more than the module weighs; a file past it is not the module.
constexpr off_t kMaxModuleBytes = off_t{256} << 20;

// Owned by the helper's owner or by root, and writable by no one else.
bool kept_by(const struct stat& st, uid_t owner) {
  return (st.st_uid == owner || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A read-only descriptor of the module beside the running helper, when it passes the checks above.
std::optional<int> open_own_module() {
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe);
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof exe)) return std::nullopt;
  const std::string_view path(exe, static_cast<std::size_t>(n));
  const auto slash = path.rfind('/');
  if (path.front() != '/' || slash == std::string_view::npos) return std::nullopt;
  const std::string folder(path.substr(0, slash == 0 ? 1 : slash));
  struct stat self {};
  if (::stat("/proc/self/exe", &self) != 0) return std::nullopt;
  // The kernel's path is free of links, so the folder opened is the one the helper runs from.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  struct stat dst {};
  if (dir.get() < 0 || ::fstat(dir.get(), &dst) != 0 || !S_ISDIR(dst.st_mode) || !kept_by(dst, self.st_uid))
    return std::nullopt;
  const int fd = ::openat(dir.get(), QUORVAL_DOCUMENT_MODULE_FILE,
                          O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  char magic[4] = {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !kept_by(st, self.st_uid) || st.st_size <= 0 ||
      st.st_size > kMaxModuleBytes ||
      ::pread(fd, magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic) ||
      std::memcmp(magic,
                  "\x7f"
                  "ELF",
                  sizeof magic) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return fd;
}

// A model file begins with the number of its parts and a table of their offsets, -1 for a part it
// does not carry; the neural recogniser the helper runs is part 17.
bool carries_lstm_model(const std::string& path) {
  constexpr std::uint32_t kMaxParts = 1000;
  constexpr std::uint32_t kLstmPart = 17;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  unsigned char head[4 + 8 * (kLstmPart + 1)];
  if (::pread(fd.get(), head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return false;
  auto number = [&](std::size_t at, std::size_t width, bool big) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i)
      v |= std::uint64_t{head[at + (big ? width - 1 - i : i)]} << (8 * i);
    return v;
  };
  // A count too large to be one is a file written on a machine of the other byte order.
  bool big = false;
  auto parts = number(0, 4, false);
  if (parts > kMaxParts) {
    big = true;
    parts = number(0, 4, true);
  }
  if (parts <= kLstmPart || parts > kMaxParts) return false;
  const auto offset = static_cast<std::int64_t>(number(4 + 8 * kLstmPart, 8, big));
  const auto table_end = static_cast<std::int64_t>(4 + 8 * parts);
  return offset >= table_end && offset < static_cast<std::int64_t>(st.st_size);
}

struct Module {
  QuorvalDocumentReplyFn reply = nullptr;
  QuorvalDocumentFreeFn release = nullptr;
};

constexpr std::string_view kUnavailable = "Document reading is not available on this computer.";

std::expected<Module, std::string_view> load_module() {
  const auto fd = open_own_module();
  if (!fd) return std::unexpected(kUnavailable);
  Fd keep(*fd);
  // Recognition on one thread: Tesseract's parallel sections gain little on a page and collapse when
  // the machine is busy (a page taking 20 s instead of one). The OpenMP runtime reads its limit when
  // it loads, which is with the module.
  ::setenv("OMP_THREAD_LIMIT", "1", 0);
  // Loaded through the descriptor checked above: the name cannot be swapped in between.
  const std::string by_fd = "/proc/self/fd/" + std::to_string(*fd);
  void* handle = ::dlopen(by_fd.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::unexpected(kUnavailable);
  const auto mark = reinterpret_cast<QuorvalDocumentMarkFn>(::dlsym(handle, QUORVAL_DOCUMENT_MARK_SYMBOL));
  Module m;
  m.reply = reinterpret_cast<QuorvalDocumentReplyFn>(::dlsym(handle, QUORVAL_DOCUMENT_REPLY_SYMBOL));
  m.release = reinterpret_cast<QuorvalDocumentFreeFn>(::dlsym(handle, QUORVAL_DOCUMENT_FREE_SYMBOL));
  if (mark == nullptr || m.reply == nullptr || m.release == nullptr ||
      std::strcmp(mark(), QUORVAL_DOCUMENT_MODULE_MARK) != 0) {
    // The process ends with this request; the module stays mapped until then.
    return std::unexpected(
        "The document reader does not belong to this version of Quorval. Reinstall Quorval.");
  }
  return m;
}

}  // namespace

bool document_module_present() {
  const auto fd = open_own_module();
  if (!fd) return false;
  ::close(*fd);
  return true;
}

std::string ocr_model_path() {
  const char* prefix = ::getenv("TESSDATA_PREFIX");
  std::string folder = prefix != nullptr && *prefix != 0 ? prefix : QUORVAL_TESSDATA_DEFAULT;
  if (folder.empty()) return {};
  if (folder.back() != '/' && folder.back() != '\\') folder += '/';
  return folder + std::string(kOcrLanguage) + ".traineddata";
}

// Asked every minute by the program, so it loads neither the module nor the model.
bool ocr_available() {
  if (!document_module_present()) return false;
  const std::string model = ocr_model_path();
  return !model.empty() && carries_lstm_model(model);
}

json run_document_request(const json& request, std::chrono::steady_clock::time_point deadline) {
  const auto module = load_module();
  if (!module) return failure(module.error());
  const std::string text = request.dump();
  const std::int64_t deadline_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  char* reply = module->reply(text.data(), text.size(), deadline_ns);
  if (reply == nullptr) return failure("The document needs more memory than can be used to read it.");
  json parsed = json::parse(reply, nullptr, false);
  module->release(reply);
  if (parsed.is_discarded() || !parsed.is_object()) return failure("The document could not be read.");
  return parsed;
}

}  // namespace quorval::native
