#pragma once

// Launch at login on Windows: a value named by the program's identifier in the user's Run key
// (HKCU\Software\Microsoft\Windows\CurrentVersion\Run), holding the program's quoted path and its
// arguments ("--background"), as Windows starts it at logon. Written through the registry API.

#include <filesystem>
#include <string>
#include <vector>

#include "shell/autostart.h"

namespace quorval::shell {

inline constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

class RunKeyAutostart final : public Autostart {
 public:
  // `value_name` is the program's identifier; `exe` the program to start.
  RunKeyAutostart(std::string value_name, std::filesystem::path exe, std::vector<std::string> args);
  std::expected<void, std::string> enable() override;
  // Removes our value; a missing one counts as removed.
  std::expected<void, std::string> disable() override;
  // True when the value holds exactly command(): a value left by an older copy in another folder
  // starts something else, so it is off and enable() rewrites it.
  std::expected<bool, std::string> is_enabled() override;

  // The value's data: the program's path, then each argument, each quoted as the C runtime reads them.
  std::wstring command() const;

 private:
  const std::wstring value_name_;
  const std::filesystem::path exe_;
  const std::vector<std::string> args_;
};

}  // namespace quorval::shell
