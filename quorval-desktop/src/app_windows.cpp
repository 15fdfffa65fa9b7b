#include "app_windows.h"

namespace quorval {

shell::AppConfig app_shell_config() {
  shell::AppConfig c;
  c.product_name = "Quorval";
  c.identifier = "ai.quorval.desktop";
  c.version = QUORVAL_VERSION;
  c.windows = {
      {.label = std::string(kMainWindow),
       .url = "index.html",
       .title = "Quorval Kiv",
       .width = 1280,
       .height = 820},
      {.label = std::string(kScribeWidgetWindow),
       .url = "index.html#/scribe-widget",
       .title = "Quorval Scribe",
       .width = 360,
       .height = 520,
       .visible = false,
       .always_on_top = true},
      {.label = std::string(kTeachHudWindow),
       .url = "index.html#/teach-hud",
       .title = "Quorval is learning",
       .width = 420,
       .height = 160,
       .visible = false,
       .always_on_top = true},
  };
  return c;
}

}  // namespace quorval
