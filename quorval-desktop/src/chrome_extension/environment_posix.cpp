#include <cstdlib>
#include <string>

#include "chrome_extension/environment.h"

namespace quorval::chrome_extension {

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

}  // namespace quorval::chrome_extension
