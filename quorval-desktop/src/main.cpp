#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "run.h"
#include "shell/headless/headless_app.h"
#ifdef QUORVAL_HAVE_GTK
#include "shell/gtk/gtk_app.h"
#endif

namespace {

bool headless_asked() {
  const char* shell = std::getenv("QUORVAL_SHELL");
  return shell != nullptr && std::string_view(shell) == "headless";
}

// The desktop shell when one is compiled in and a display is there; otherwise the headless shell
// runs the real program without a display (tests, servers), as it does when QUORVAL_SHELL=headless
// asks for it.
std::shared_ptr<quorval::shell::Shell> select_shell() {
#ifdef QUORVAL_HAVE_GTK
  if (!headless_asked() && quorval::shell::gtk::display_available()) {
    quorval::shell::gtk::GtkOptions options;
    options.exit_on_signals = true;
    options.reexec_on_restart = true;
    return std::make_shared<quorval::shell::gtk::GtkShell>(options);
  }
#else
  (void)headless_asked;
#endif
  quorval::shell::headless::block_exit_signals();
  quorval::shell::headless::HeadlessOptions options;
  options.exit_on_signals = true;
  options.reexec_on_restart = true;
  return std::make_shared<quorval::shell::headless::HeadlessShell>(options);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef QUORVAL_HAVE_GTK
  // Before any thread exists: it edits the environment the web engine reads.
  if (auto ready = quorval::shell::gtk::prepare_inspector_environment({argv + 1, argv + argc}); !ready) {
    std::fprintf(stderr, "%s\n", ready.error().c_str());
    return 2;
  }
#endif
  return quorval::run(argc, argv, select_shell());
}
