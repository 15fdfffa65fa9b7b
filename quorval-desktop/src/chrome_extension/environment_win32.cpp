// The process environment on Windows, read in UTF-16 and handed on as UTF-8: a user folder with a
// name outside the ANSI code page is read as it is.
#include <windows.h>

#include <string>

#include "chrome_extension/environment.h"
#include "core/windows_text.h"

namespace quorval::chrome_extension {

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    auto wide_name = core::windows::to_wide(name);
    if (!wide_name) return std::nullopt;
    std::wstring value(256, L'\0');
    for (;;) {
      ::SetLastError(ERROR_SUCCESS);
      const DWORD n = ::GetEnvironmentVariableW(wide_name->c_str(), value.data(), static_cast<DWORD>(value.size()));
      if (n == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();  // set, and empty
      }
      if (n < value.size()) {
        value.resize(n);
        return core::windows::to_utf8(value);
      }
      value.resize(n);  // n counts the terminating NUL when the buffer was too small
    }
  };
}

}  // namespace quorval::chrome_extension
