#include <cstdlib>
#include <memory>
#include <string_view>

#include "run.h"
#include "shell/headless/headless_app.h"

namespace {

// The headless shell runs the real program without a display (tests, servers); it is the shell
// whenever no desktop shell is compiled in, or when QUORVAL_SHELL=headless asks for it.
std::shared_ptr<quorval::shell::Shell> select_shell() {
  quorval::shell::headless::block_exit_signals();
  quorval::shell::headless::HeadlessOptions options;
  options.exit_on_signals = true;
  options.reexec_on_restart = true;
  return std::make_shared<quorval::shell::headless::HeadlessShell>(options);
}

}  // namespace

int main(int argc, char** argv) {
  return quorval::run(argc, argv, select_shell());
}
