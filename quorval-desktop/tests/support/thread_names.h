#pragma once

// This process's threads by name, as the kernel lists them: for a test that must know a detached
// thread of the program has ended, which nothing else reports.

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace quorval::testing {

inline std::size_t threads_named(std::string_view name) {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    // A thread that ends while the list is read has no name left to read.
    std::ifstream in(it->path() / "comm");
    std::string comm;
    if (std::getline(in, comm) && comm == name) ++n;
  }
  return n;
}

}  // namespace quorval::testing
