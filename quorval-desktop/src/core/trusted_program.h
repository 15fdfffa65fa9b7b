#pragma once

// What the program may run, register with a browser or take code from: a program or folder that no
// other local user can change or swap. One rule for the browser host, the native helper and an
// extension folder named by an absolute path: a regular file (a folder, for a folder) owned by this
// user or root and writable by no one else, in folders that are owned by this user or root and that
// no one else may write (a root folder with the sticky bit, such as /tmp, lets no one else rename
// what is ours in it). Links are followed, and the folder holding the link is held to the same rule.
//
// A plain function, no state; safe from any thread. The rule itself is the platform's: this is its
// POSIX form (trusted_program_posix.cpp).

#include <expected>
#include <filesystem>
#include <string>

namespace quorval::core {

enum class TrustedKind { program, folder };

struct UntrustedPath {
  enum class Kind {
    missing,    // nothing there, or not of the kind asked for
    untrusted,  // there, but another user could change or replace it
  } kind;
  std::string reason;  // a clause for a sentence: "… is writable by others"
};

// `path` unchanged when it may be trusted as `kind`.
std::expected<std::filesystem::path, UntrustedPath> check_trusted_path(const std::filesystem::path& path,
                                                                       TrustedKind kind);

}  // namespace quorval::core
