#include "run.h"

#include "core/logging.h"

namespace quorval {

int run(int /*argc*/, char** /*argv*/) {
  core::logger("quorval_desktop_lib")->info("quorval-desktop {} starting", QUORVAL_VERSION);
  return 0;
}

}  // namespace quorval
