#pragma once

// Launch at login, the shell's facility: the program is started with the plug-in's arguments when
// the user logs in. One backend per platform: an XDG autostart entry on Linux (xdg_autostart.h), the
// user's Run key on Windows (run_key_autostart.h). Each call answers for itself; errors are one text.

#include <expected>
#include <string>

namespace quorval::shell {

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual std::expected<void, std::string> enable() = 0;
  virtual std::expected<void, std::string> disable() = 0;
  // On only when the login would start this program as enable() writes it.
  virtual std::expected<bool, std::string> is_enabled() = 0;
};

}  // namespace quorval::shell
