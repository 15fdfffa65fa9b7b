// JSON nested to a given depth, for the nesting limit that the in-process checks and the child-process
// suite both test.
#pragma once

#include <string>

namespace quorval::chrome_host::nesting_cases {

inline std::string nested_arrays(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

}  // namespace quorval::chrome_host::nesting_cases
