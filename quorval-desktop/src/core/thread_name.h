#pragma once

// Thread names as the system's tools show them (top -H, perf, /proc/<pid>/task/<tid>/comm), so the
// wake-ups and CPU time of an idle program are told apart by thread. The kernel keeps 15 bytes of a
// name; a longer one is cut there.

#include <string_view>

namespace quorval::core {

void name_this_thread(std::string_view name);

}  // namespace quorval::core
