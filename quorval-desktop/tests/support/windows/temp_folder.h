#pragma once

// A folder of the test's own under the user's temporary folder, removed with everything in it at the
// end; its name may carry a space and a letter outside ASCII, as a Windows user folder may.

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>

namespace quorval::test {

class TempFolder {
 public:
  explicit TempFolder(std::wstring_view stem = L"quorval test") {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            (std::wstring(stem) + L" " + std::to_wstring(::GetCurrentProcessId()) + L"-" +
             std::to_wstring(++counter));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // The path as UTF-8, as the environment hands it on.
  std::string utf8() const {
    auto u8 = path_.u8string();
    return std::string(u8.begin(), u8.end());
  }

 private:
  std::filesystem::path path_;
};

// An environment of the test's own: names to values, anything else unset.
inline auto env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace quorval::test
