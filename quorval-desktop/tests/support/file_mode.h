#pragma once

// A file's permission bits as the tests compare them (0600, 0700), after following links; 0 when
// there is no such file.

#include <sys/stat.h>

#include <filesystem>

namespace quorval::testing {

inline mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace quorval::testing
