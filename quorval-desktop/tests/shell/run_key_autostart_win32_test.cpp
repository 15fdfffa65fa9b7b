// Launch at login on Windows under Wine: the user's Run key holds the program's quoted path and
// "--background", read back as Windows reads it, and nothing else in the key is touched.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shell/run_key_autostart.h"

namespace quorval::shell {
namespace {

// Each test writes a value of its own (the suite's tests run side by side in one Run key).
std::string test_name() {
  return std::string("ai.quorval.desktop.") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
}
std::wstring wide(const std::string& s) {
  return std::wstring(s.begin(), s.end());
}

std::optional<std::wstring> run_value(const wchar_t* name) {
  wchar_t data[2048];
  DWORD size = sizeof data;
  if (::RegGetValueW(HKEY_CURRENT_USER, kRunKey, name, RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(data);
}

void set_run_value(const wchar_t* name, const std::wstring& data) {
  ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, name, REG_SZ, data.c_str(),
                              static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
}

class RunKeyAutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, name_.c_str());
    set_run_value(other_.c_str(), L"C:\\other\\other.exe /tray");
  }
  void TearDown() override {
    ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, name_.c_str());
    ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, other_.c_str());
  }
  const std::wstring name_ = wide(test_name());
  const std::wstring other_ = L"Another Program " + name_;
  const wchar_t* kName = name_.c_str();
  RunKeyAutostart autostart_{test_name(), L"C:\\Program Files\\Quorval Kiv\\quorval-desktop.exe",
                             {"--background"}};
};

TEST_F(RunKeyAutostartTest, EnableWritesTheQuotedProgramWithBackgroundAndDisableRemovesOnlyIt) {
  ASSERT_EQ(autostart_.is_enabled(), false);
  ASSERT_TRUE(autostart_.enable());
  EXPECT_EQ(run_value(kName), L"\"C:\\Program Files\\Quorval Kiv\\quorval-desktop.exe\" --background");
  EXPECT_EQ(autostart_.is_enabled(), true);
  // Enabling twice leaves one value.
  ASSERT_TRUE(autostart_.enable());
  EXPECT_EQ(autostart_.is_enabled(), true);

  ASSERT_TRUE(autostart_.disable());
  EXPECT_FALSE(run_value(kName));
  EXPECT_EQ(autostart_.is_enabled(), false);
  // A missing value counts as removed.
  EXPECT_TRUE(autostart_.disable());
  EXPECT_EQ(run_value(other_.c_str()), L"C:\\other\\other.exe /tray");
}

// Whatever else is under our name starts something else, or nothing: it is off, and enabling puts our
// own command there.
TEST_F(RunKeyAutostartTest, AValueThatWouldNotStartThisProgramAsWrittenIsOffAndEnableReplacesIt) {
  const std::wstring other_copy = L"\"C:\\Old Place\\quorval-desktop.exe\" --background";
  const std::wstring without_argument = L"\"C:\\Program Files\\Quorval Kiv\\quorval-desktop.exe\"";
  for (const std::wstring& stale : {other_copy, without_argument, std::wstring()}) {
    set_run_value(kName, stale);
    EXPECT_EQ(autostart_.is_enabled(), false);
    ASSERT_TRUE(autostart_.enable());
    EXPECT_EQ(autostart_.is_enabled(), true);
  }
  const DWORD number = 1;
  ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, kName, REG_DWORD, &number, sizeof number), ERROR_SUCCESS);
  EXPECT_EQ(autostart_.is_enabled(), false);
  ASSERT_TRUE(autostart_.enable());
  EXPECT_EQ(run_value(kName), L"\"C:\\Program Files\\Quorval Kiv\\quorval-desktop.exe\" --background");
}

TEST(RunKeyAutostart, WithNoProgramNothingIsWrittenAndItIsOff) {
  RunKeyAutostart nameless("", L"C:\\q.exe", {"--background"});
  EXPECT_FALSE(nameless.enable());
  EXPECT_EQ(nameless.is_enabled(), false);
  RunKeyAutostart no_program(test_name(), std::filesystem::path(), {"--background"});
  EXPECT_FALSE(no_program.enable());
  EXPECT_FALSE(run_value(wide(test_name()).c_str()));
}

}  // namespace
}  // namespace quorval::shell
