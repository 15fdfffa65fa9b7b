#include "export_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "core/base64.h"
#include "core/runtime.h"
#include "core/unicode.h"

namespace quorval::export_file {
namespace {

bool is_kept(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

struct FilterRow {
  std::string_view extension;
  std::string_view name;
};
constexpr std::array<FilterRow, 5> kFilters{{
    {"txt", "Plain text"},
    {"json", "JSON"},
    {"csv", "CSV"},
    {"md", "Markdown"},
    {"pdf", "PDF document"},
}};

std::string system_text(int error) {
  return std::system_category().message(error);
}

// Creates or truncates `path` and writes all of `bytes`; the system's description of a failure.
std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            const std::vector<std::uint8_t>& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(system_text(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(system_text(e));
    }
    done += static_cast<std::size_t>(n);
  }
  // A full disk may only show when the data is flushed at close.
  if (::close(fd) != 0) return std::unexpected(system_text(errno));
  return {};
}

}  // namespace

std::string export_file_name(std::string_view suggested) {
  auto slash = suggested.find_last_of("/\\");
  auto last = slash == std::string_view::npos ? suggested : suggested.substr(slash + 1);
  std::string cleaned;
  for (char c : last) {
    if (is_kept(c)) cleaned.push_back(c);
  }
  if (cleaned.empty() || cleaned.front() == '.') return std::string(kDefaultExportName);
  return cleaned;
}

shell::FileFilter export_dialog_filters(std::string_view cleaned_name) {
  auto dot = cleaned_name.rfind('.');
  auto extension = dot == std::string_view::npos ? cleaned_name : cleaned_name.substr(dot + 1);
  std::string lower(extension);
  for (char& c : lower) c = ascii_lower(c);
  for (const auto& row : kFilters) {
    if (!lower.empty() && lower == row.extension)
      return {std::string(row.name), {std::string(row.extension)}};
  }
  return {"All files", {"*"}};
}

boost::asio::awaitable<CommandResult> save_export_file(shell::AppHandle app, std::string file_name,
                                                       std::string contents_base64) {
  auto bytes = core::base64_decode(contents_base64);
  if (!bytes) co_return std::unexpected(std::string(kExportUnreadable));
  if (bytes->size() > kMaxExportBytes) co_return std::unexpected(std::string(kExportTooLarge));
  auto name = export_file_name(file_name);
  auto filter = export_dialog_filters(name);

  // The dialog blocks until the user answers, so it waits on the blocking pool, not on this thread.
  auto dialog = core::run_blocking(app->runtime().blocking(), [app, name, filter] {
    return app->dialogs().save_file_filtered(std::string(kSaveDialogTitle), name, {filter});
  });
  auto chosen = co_await std::move(dialog);
  if (!chosen || !*chosen) co_return std::unexpected(std::string(kSaveDialogFailed));
  const auto& location = **chosen;
  if (!location) co_return command_null();
  const std::filesystem::path& path = *location;
  if (path.empty() || !path.is_absolute()) co_return std::unexpected(std::string(kLocationUnavailable));

  if (auto written = write_file(path, *bytes); !written) {
    co_return std::unexpected(std::string(kSaveFailedPrefix) + written.error());
  }
  auto saved = path.filename().string();
  if (saved.empty()) co_return command_null();
  co_return command_value(core::JsonValue(core::to_utf8_lossy(saved)));
}

}  // namespace quorval::export_file
