#pragma once

namespace quorval {

// The program's whole life: start-up, the event loop, shutdown. Returns the process exit code.
int run(int argc, char** argv);

}  // namespace quorval
