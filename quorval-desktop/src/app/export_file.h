#pragma once

// Body of the export command: saves a file the web interface produced where the user chooses.

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/command_result.h"
#include "shell/app.h"

namespace quorval::app::export_file {

inline constexpr std::size_t kMaxExportBytes = 26214400;  // 25 MiB, decoded
inline constexpr std::string_view kDefaultExportName = "plavex-transcript";
inline constexpr std::string_view kSaveDialogTitle = "Save file";

inline constexpr std::string_view kExportUnreadable = "The export could not be read.";
inline constexpr std::string_view kExportTooLarge = "The export is too large to save.";
inline constexpr std::string_view kSaveDialogFailed = "The save dialog closed unexpectedly.";
inline constexpr std::string_view kLocationUnavailable = "That location is not available.";
inline constexpr std::string_view kSaveFailedPrefix = "The file could not be saved: ";

// The last path component of `suggested` with every character but ASCII letters, digits, "-", "."
// and "_" dropped; kDefaultExportName when that leaves nothing or a name starting with ".".
std::string export_file_name(std::string_view suggested);

// The one file-type filter the dialog offers for a cleaned name, chosen by its extension.
shell::FileFilter export_dialog_filters(std::string_view cleaned_name);

// Decodes the contents (canonical Base64), asks where to save them (on the blocking pool) and writes
// them there. Answers the saved file's name, null when the user cancelled, or one sentence.
boost::asio::awaitable<core::CommandResult> save_export_file(shell::AppHandle app, std::string file_name,
                                                             std::string contents_base64);

}  // namespace quorval::app::export_file
