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
  enum class Kind { link, too_large, empty, unreadable, untrusted } kind;
  std::string message;  // one sentence for the log
};

// The file's bytes, read without following a link and refusing more than `cap` bytes; nullopt when
// there is no file. A state file of ours is tightened to 0600 on the way; a file the user named
// (`ours` false, a certificate say) keeps its mode.
// With `trusted_owner`, a file not owned by this user or root, or writable by group or others, is
// refused as untrusted (checked on the file that was opened).
std::expected<std::optional<std::string>, StateFileProblem> read_state_file(const std::filesystem::path& file,
                                                                            std::size_t cap = kStateFileCap,
                                                                            bool ours = true,
                                                                            bool trusted_owner = false);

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

// The one replacing write of the program, for its own files and for files other programs read: a new
// temporary file in the same folder (never a link), synced before it is renamed over the old one, so
// a reader sees the old file or the new and a failed write leaves the old file as it was and no
// temporary file behind. What differs between callers is said by the rule: the new file's mode, what
// a link at the target means, and what the folder must be.

// What a link found where the file should be means to a replacing write.
enum class LinkRule {
  refuse,          // our own files: a link was not made by us, so it stays and the write fails
  replace_link,    // a file another program reads from a place we own (a browser's host manifest, the
                   // bridge's connection file): the new file takes the link's place, whatever the link
                   // led to is left as it was
  // A file the user chose: a link is followed only when it, and every link it leads through, is this
  // user's and it ends at a regular file of this user's; then that file is replaced and the link
  // stays. Any other link (another user's, one planted in a shared folder, one that leads to someone
  // else's file or nowhere) is replaced itself, never written through; where the folder does not let
  // this user replace it (another user's entry in a sticky folder), the file lands beside it under
  // the first free name "<stem> (2)<ext>" … "<stem> (9)<ext>".
  replace_target,
};

// What the folder that holds the file must be. It is opened once, and everything after is done
// through that handle, so the folder checked is the folder written in.
enum class FolderRule {
  // A folder of ours, private: made (with its missing parents, 0700) when missing; this user's and no
  // link; closed to others (0700). The temporary file is "<name>.tmp", a leftover of that name
  // removed first, as no one else can have put a file there.
  private_folder,
  // A folder this user owns that another program reads (a browser's own folder): it must exist, be
  // this user's and no link; its mode is left as it is.
  own_folder,
  // A folder the user chose: it must exist, and links on the way to it are followed.
  chosen_folder,
};

struct ReplaceRule {
  // The new file's permission bits. None: those of the file it replaces when this user owns it,
  // otherwise 0666 less the session's umask (set_session_umask), as for any file the user creates.
  std::optional<unsigned> mode = 0600;
  LinkRule links = LinkRule::refuse;
  FolderRule folder = FolderRule::private_folder;
};

struct ReplaceFailure {
  enum class Stage {
    folder,   // the folder could not be made, or is not what the rule asks for
    create,   // no temporary file could be made in it
    write,    // writing, flushing or closing the temporary file failed
    replace,  // the temporary file could not take the file's place (a folder or a refused link there)
  };
  Stage stage = Stage::replace;
  int error = 0;        // the system's error number
  std::string message;  // one line for the log: what failed, on which file, and why
};

// Replaces `file` with `bytes` under `rule` (above). `beside`, when given, is set to the path that
// holds the bytes when they landed beside another user's link, and left as it is otherwise.
std::expected<void, ReplaceFailure> replace_file(const std::filesystem::path& file, std::string_view bytes,
                                                 const ReplaceRule& rule,
                                                 std::filesystem::path* beside = nullptr);

// The umask the session started the program with, kept before the program narrowed its own to 077:
// a file the user chose that did not exist gets 0666 less this one, as their other programs' files
// do. Until it is set, such a file gets 0666 less the process's umask.
void set_session_umask(unsigned mask);

// replace_file for a state file of ours: 0600, a link refused, in a private folder (made when missing).
std::expected<void, std::string> write_state_file(const std::filesystem::path& file, std::string_view text);

}  // namespace quorval::core
