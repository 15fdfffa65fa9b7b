#include "core/program_name.h"

namespace quorval::core {

std::string program_file_name(std::string_view stem) {
  return std::string(stem);
}

}  // namespace quorval::core
