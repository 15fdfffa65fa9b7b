#pragma once

// A file the test made, read back whole and byte for byte; empty when it cannot be opened.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quorval::testing {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace quorval::testing
