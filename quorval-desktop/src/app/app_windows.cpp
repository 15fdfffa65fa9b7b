#include "app/app_windows.h"

#include "chrome_extension/teach_recording.h"
#include "config/app_context.h"

namespace quorval::app {

shell::WindowConfig shell_window_config(const config::WindowConfig& w) {
  shell::WindowConfig c;
  c.label = w.label;
  c.url = w.url;
  c.title = w.title;
  c.width = w.width;
  c.height = w.height;
  c.visible = w.visible;
  // On Linux the window manager draws the application window's frame: title, move, resize,
  // minimise, maximise and close work as in every other program, in the system's own button order.
  // The two small floating windows stay frameless pills that their page drags.
  c.decorations = w.decorations || w.closable;
  c.always_on_top = w.always_on_top;
  c.resizable = w.resizable;
  c.min_width = w.min_width;
  c.min_height = w.min_height;
  c.focus = w.focus;
  c.center = w.center;
  c.maximized = w.maximized;
  c.maximizable = w.maximizable;
  c.minimizable = w.minimizable;
  c.closable = w.closable;
  c.transparent = w.transparent;
  c.shadow = w.shadow;
  c.skip_taskbar = w.skip_taskbar;
  c.visible_on_all_workspaces = w.visible_on_all_workspaces;
  if (w.theme) c.dark_theme = *w.theme == config::Theme::dark;
  // A window that starts hidden is shown by its page's owner now and then (the scribe widget while a
  // recording runs with the main window away, the teach HUD during a recording): made when first
  // shown, it costs nothing on the days it is not.
  c.created_when_shown = !w.visible;
  return c;
}

shell::AppConfig shell_app_config(std::shared_ptr<const config::AppContext> context) {
  shell::AppConfig c;
  c.product_name = context->config.product_name;
  c.identifier = context->config.identifier;
  c.version = context->config.version;
  for (const auto& w : context->config.windows) {
    if (w.create) c.windows.push_back(shell_window_config(w));
  }
  // The state the small windows show, kept for the one made after it was sent: the recording's
  // state from the main window, a teach recording's status from the program.
  c.replayed_events = {std::string(kScribeStateEvent), std::string(chrome_extension::kTeachRecordingEvent)};
  c.context = std::move(context);
  return c;
}

shell::AppConfig app_shell_config() {
  return shell_app_config(
      std::make_shared<const config::AppContext>(config::app_context(config::embedded_assets())));
}

shell::AppConfig app_shell_config(const config::Settings& settings) {
  return shell_app_config(
      std::make_shared<const config::AppContext>(config::app_context(config::embedded_assets(), settings)));
}

}  // namespace quorval::app
