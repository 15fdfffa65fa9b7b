#pragma once

// The program's own files: folders only this user can enter (0700), files only this user can read
// (0600) whatever the umask, no link followed where a file of ours is expected, and a size cap on
// every state file read. A state file that cannot be used is never lost: it is kept aside under
// "<name>.corrupt-<time>" and the caller starts from its defaults.
//
// Plain functions, no state; safe from any thread.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorval::core {

// Far above any real state file; a larger one is damage or an attack, not data.
inline constexpr std::size_t kStateFileCap = 4 * 1024 * 1024;

// Makes `folder` (and its missing parents, 0700) and leaves it 0700. An error when it is a link, not a
// folder or not this user's.
std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& folder);

// Sets an existing file of ours to 0600 without following a link. Missing counts as done; a link is
// an error and is left as it is.
std::expected<void, std::string> tighten_private_file(const std::filesystem::path& file);

// Tightens every regular file directly inside `folder` (a link is left untouched).
void tighten_private_files_in(const std::filesystem::path& folder);

// Tightens `folder` and everything below it that is this user's: folders 0700, regular files 0600.
// No link is followed or changed, anywhere in the tree; other kinds of entry are left as they are.
// Missing counts as done; an error when `folder` is a link, not a folder or another user's, or
// when a folder below it cannot be opened.
std::expected<void, std::string> tighten_private_tree(const std::filesystem::path& folder);

struct StateFileProblem {
  enum class Kind { link, too_large, empty, unreadable } kind;
  std::string message;  // one sentence for the log
};

// The file's bytes, read without following a link and refusing more than `cap` bytes; nullopt when
// there is no file. A state file of ours is tightened to 0600 on the way; a file the user named
// (`ours` false, a certificate say) keeps its mode.
std::expected<std::optional<std::string>, StateFileProblem> read_state_file(const std::filesystem::path& file,
                                                                            std::size_t cap = kStateFileCap,
                                                                            bool ours = true);

// Moves an unusable state file to "<name>.corrupt-<UTC time>" beside it; the new path.
std::expected<std::filesystem::path, std::string> keep_state_file_aside(const std::filesystem::path& file);

// The state file's text when there is a usable one; nullopt when the caller starts from defaults.
// Each problem is one warning line naming `what`, logged under `log_target`: a link is left untouched,
// a file that is too large or empty is kept aside.
std::optional<std::string> load_state_text(const std::filesystem::path& file, std::string_view what,
                                           const std::string& log_target, std::size_t cap = kStateFileCap);

// For a file whose text did not parse (truncated, garbage): one warning line, and it is kept aside.
void set_aside_unparsable_state(const std::filesystem::path& file, std::string_view what,
                                const std::string& log_target);

// Replaces `file` through a new temporary file beside it (0600, never a link), synced before the
// rename. The folder is made private when missing.
std::expected<void, std::string> write_state_file(const std::filesystem::path& file, std::string_view text);

}  // namespace quorval::core
