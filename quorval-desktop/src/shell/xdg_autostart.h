#pragma once

// Launch at login on Linux: an XDG autostart entry (~/.config/autostart/<identifier>.desktop) that
// starts the program with the plug-in's arguments.

#include <filesystem>
#include <string>
#include <vector>

#include "shell/app.h"

namespace quorval::shell {

class XdgAutostart final : public Autostart {
 public:
  // `autostart_dir` is $XDG_CONFIG_HOME/autostart; `exe` the program to start.
  XdgAutostart(std::filesystem::path autostart_dir, std::string identifier, std::string name,
               std::filesystem::path exe, std::vector<std::string> args);
  std::expected<void, std::string> enable() override;
  std::expected<void, std::string> disable() override;
  std::expected<bool, std::string> is_enabled() override;

  std::filesystem::path entry_path() const;
  std::string entry_text() const;

 private:
  const std::filesystem::path dir_;
  const std::string identifier_;
  const std::string name_;
  const std::filesystem::path exe_;
  const std::vector<std::string> args_;
};

// The argument quoted for a desktop entry's Exec key.
std::string desktop_exec_quote(std::string_view arg);

}  // namespace quorval::shell
