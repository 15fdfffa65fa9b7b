// Launch at login through the user's Run key.
#include "shell/run_key_autostart.h"

#include <windows.h>

#include "core/windows_process.h"
#include "core/windows_text.h"

namespace quorval::shell {

namespace {

std::wstring wide_or_empty(std::string_view text) {
  return core::windows::to_wide(text).value_or(std::wstring());
}

std::string registry_error(const char* what, LSTATUS status) {
  return std::string(what) + " the login start: " + core::windows::error_text(static_cast<std::uint32_t>(status));
}

// A Run value's data is a short command line; anything longer is not ours.
constexpr DWORD kValueCap = 32 * 1024;

}  // namespace

RunKeyAutostart::RunKeyAutostart(std::string value_name, std::filesystem::path exe, std::vector<std::string> args)
    : value_name_(wide_or_empty(value_name)), exe_(std::move(exe)), args_(std::move(args)) {}

std::wstring RunKeyAutostart::command() const {
  std::vector<std::wstring> args;
  for (const auto& a : args_) args.push_back(wide_or_empty(a));
  return core::windows::command_line(exe_, args);
}

std::expected<void, std::string> RunKeyAutostart::enable() {
  if (value_name_.empty() || exe_.empty()) return std::unexpected(std::string("the program to start at login is not known"));
  const std::wstring data = command();
  const LSTATUS status = ::RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, value_name_.c_str(), REG_SZ, data.c_str(),
                                           static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  if (status != ERROR_SUCCESS) return std::unexpected(registry_error("cannot set up", status));
  // Set up only when it reads back as written.
  auto on = is_enabled();
  if (!on) return std::unexpected(on.error());
  if (!*on) return std::unexpected(std::string("the login start did not read back as written"));
  return {};
}

std::expected<void, std::string> RunKeyAutostart::disable() {
  if (value_name_.empty()) return std::unexpected(std::string("the program to start at login is not known"));
  const LSTATUS status = ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, value_name_.c_str());
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
    return std::unexpected(registry_error("cannot remove", status));
  return {};
}

std::expected<bool, std::string> RunKeyAutostart::is_enabled() {
  if (value_name_.empty()) return false;
  std::wstring data(1024, L'\0');
  for (;;) {
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    const LSTATUS status =
        ::RegGetValueW(HKEY_CURRENT_USER, kRunKey, value_name_.c_str(), RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ |
                       RRF_NOEXPAND, &type, data.data(), &size);
    if (status == ERROR_FILE_NOT_FOUND) return false;
    if (status == ERROR_MORE_DATA && size <= kValueCap) {
      data.resize(size / sizeof(wchar_t) + 1);
      continue;
    }
    // Another type than a text (a number, bytes) under our name starts nothing.
    if (status == ERROR_UNSUPPORTED_TYPE) return false;
    if (status == ERROR_MORE_DATA) return false;
    if (status != ERROR_SUCCESS) return std::unexpected(registry_error("cannot read", status));
    data.resize(size / sizeof(wchar_t));
    while (!data.empty() && data.back() == L'\0') data.pop_back();
    return data == command();
  }
}

}  // namespace quorval::shell
