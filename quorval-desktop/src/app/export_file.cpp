#include "app/export_file.h"

#include <array>
#include <system_error>
#include <utility>

#include "core/base64.h"
#include "core/private_file.h"
#include "core/runtime.h"
#include "core/unicode.h"

namespace quorval::app::export_file {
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

boost::asio::awaitable<core::CommandResult> save_export_file(shell::AppHandle app, std::string file_name,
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
  if (!location) co_return core::command_null();
  const std::filesystem::path& path = *location;
  if (path.empty() || !path.is_absolute()) co_return std::unexpected(std::string(kLocationUnavailable));

  // The chosen file is replaced only once the new contents are wholly on disk: a full or removed
  // medium leaves the file the user chose to replace as it was. A file of the user's keeps its mode
  // and a new one gets the session's umask; a link of the user's to a file of theirs keeps pointing
  // where it did, any other link (one planted in a shared folder) is replaced, never written through,
  // or the file lands beside it; the answer names the file that holds the export.
  const core::ReplaceRule rule{.mode = std::nullopt,
                               .links = core::LinkRule::replace_target,
                               .folder = core::FolderRule::chosen_folder};
  const std::string_view contents(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  std::filesystem::path landed = path;
  if (auto written = core::replace_file(path, contents, rule, &landed); !written) {
    co_return std::unexpected(std::string(kSaveFailedPrefix) +
                              std::system_category().message(written.error().error));
  }
  // The name the user chose, or the free one beside another user's link.
  auto saved = landed.filename().string();
  if (saved.empty()) co_return core::command_null();
  co_return core::command_value(core::JsonValue(core::to_utf8_lossy(saved)));
}

}  // namespace quorval::app::export_file
