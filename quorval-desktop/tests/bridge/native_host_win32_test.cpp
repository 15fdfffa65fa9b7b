// The native-messaging host's Windows side under Wine: the registry key written by the real reg.exe,
// the registrar's exact arguments and exit status, the refusals, and where Chrome is looked for.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "chrome_extension/chrome_paths.h"
#include "chrome_extension/native_host.h"
#include "core/program_name.h"
#include "support/windows/temp_folder.h"

namespace quorval::chrome_extension {
namespace {

namespace fs = std::filesystem;
using test::env_of;
using test::TempFolder;

constexpr const wchar_t* kKey = L"Software\\Google\\Chrome\\NativeMessagingHosts\\ai.quorval.plavex";

std::optional<std::wstring> registered_value() {
  wchar_t value[2048];
  DWORD size = sizeof value;
  if (::RegGetValueW(HKEY_CURRENT_USER, kKey, nullptr, RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(value);
}

// The one test that writes the real key (the suite's tests run side by side; the others use the
// stand-in registrar).
TEST(WindowsNativeHostTest, RegExeSetsTheKeysDefaultValueToTheManifestInTheBridgeFolderAndReplacesIt) {
  ::RegDeleteTreeW(HKEY_CURRENT_USER, kKey);
  EXPECT_EQ(native_host_registry_key(), "HKCU\\Software\\Google\\Chrome\\NativeMessagingHosts\\ai.quorval.plavex");
  // A user folder with a space and a letter outside ASCII, as real ones have.
  TempFolder first(L"Local Äpp Data");
  TempFolder second(L"Other");
  for (const TempFolder* local : {&first, &second}) {
    WindowsNativeHostPlatform platform(std::nullopt, env_of({{"LOCALAPPDATA", local->utf8()}}));
    auto outcome = platform.register_native_host(core::JsonValue());
    ASSERT_TRUE(outcome) << outcome.error().detail;
    EXPECT_EQ(*outcome, 0);
    const fs::path expected = local->path() / L"Quorval\\PlavexBridge\\ai.quorval.plavex.json";
    EXPECT_EQ(platform.manifest_path(), expected);
    EXPECT_EQ(registered_value(), expected.wstring());
  }
  ::RegDeleteTreeW(HKEY_CURRENT_USER, kKey);
}

TEST(WindowsNativeHostTest, TheRegistrarGetsTheArgumentsInOrderAndItsExitStatusIsTheOutcome) {
  TempFolder local(L"Local Data");
  TempFolder scratch;
  const fs::path record = scratch.path() / L"args.txt";
  ::SetEnvironmentVariableW(L"QUORVAL_STUB_RECORD", record.c_str());
  const fs::path stub = WindowsNativeHostPlatform().running_program()->parent_path() / QUORVAL_REGISTRAR_STUB;
  for (const wchar_t* code : {L"0", L"1", L"5"}) {
    ::SetEnvironmentVariableW(L"QUORVAL_STUB_EXIT", code);
    WindowsNativeHostPlatform platform(std::nullopt, env_of({{"LOCALAPPDATA", local.utf8()}}), stub);
    auto outcome = platform.register_native_host(core::JsonValue());
    ASSERT_TRUE(outcome) << outcome.error().detail;
    EXPECT_EQ(*outcome, std::stoi(std::wstring(code)));
  }
  std::ifstream in(record, std::ios::binary);
  std::vector<std::string> args;
  for (std::string line; std::getline(in, line);) args.push_back(line);
  const std::string manifest = local.utf8() + "\\Quorval\\PlavexBridge\\ai.quorval.plavex.json";
  EXPECT_EQ(args, (std::vector<std::string>{"ADD", "HKCU\\Software\\Google\\Chrome\\NativeMessagingHosts\\ai.quorval.plavex",
                                            "/ve", "/t", "REG_SZ", "/d", manifest, "/f"}));
}

TEST(WindowsNativeHostTest, NoBridgeFolderOrNoRegistrarIsARegistrationThatDidNotRun) {
  TempFolder local;
  TempFolder scratch;
  const fs::path record = scratch.path() / L"args.txt";
  ::SetEnvironmentVariableW(L"QUORVAL_STUB_RECORD", record.c_str());
  const fs::path stub = WindowsNativeHostPlatform().running_program()->parent_path() / QUORVAL_REGISTRAR_STUB;
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::optional<fs::path> registrar;
  } cases[] = {
      {"LOCALAPPDATA unset", {}, stub},
      {"LOCALAPPDATA empty", {{"LOCALAPPDATA", ""}}, stub},
      {"LOCALAPPDATA relative", {{"LOCALAPPDATA", "AppData\\Local"}}, stub},
      {"LOCALAPPDATA not UTF-8", {{"LOCALAPPDATA", "C:\\Users\\\xff"}}, stub},
      {"no registrar program", {{"LOCALAPPDATA", local.utf8()}}, local.path() / L"missing\\reg.exe"},
  };
  for (const auto& c : cases) {
    WindowsNativeHostPlatform platform(std::nullopt, env_of(c.env), c.registrar);
    EXPECT_FALSE(platform.register_native_host(core::JsonValue())) << c.what;
    if (c.registrar == stub) {
      auto folder = bridge_directory(env_of(c.env));
      ASSERT_FALSE(folder) << c.what;
      EXPECT_EQ(folder.error(), "Profile unavailable") << c.what;
    }
  }
  // The stand-in never ran: without a bridge folder nothing is registered.
  EXPECT_FALSE(fs::exists(record));
}

TEST(WindowsNativeHostPlatform, TheRunningProgramIsThisExecutableAndHelpersAreNamedWithExe) {
  WindowsNativeHostPlatform platform;
  auto program = platform.running_program();
  ASSERT_TRUE(program);
  EXPECT_TRUE(program->is_absolute());
  EXPECT_EQ(program->filename(), L"test_bridge_windows.exe");
  EXPECT_TRUE(fs::is_regular_file(*program));
  EXPECT_EQ(core::program_file_name("quorval-chrome-host"), "quorval-chrome-host.exe");
}

TEST(WindowsChromePaths, ProfilesUnderLocalAppDataAndChromeFromThePerUserThenTheMachineFolders) {
  TempFolder local(L"Local Äpp"), programs(L"Program Files"), programs_x86(L"Program Files (x86)");
  auto place = [](const TempFolder& base, bool as_folder) {
    const fs::path exe = base.path() / L"Google\\Chrome\\Application\\chrome.exe";
    fs::create_directories(as_folder ? exe : exe.parent_path());
    if (!as_folder) std::ofstream(exe) << "MZ";
    return exe;
  };
  const std::map<std::string, std::string> all = {{"LOCALAPPDATA", local.utf8()},
                                                   {"PROGRAMFILES", programs.utf8()},
                                                   {"PROGRAMFILES(X86)", programs_x86.utf8()}};
  EXPECT_FALSE(find_chrome_exe(ChromeBrowser::chrome, env_of(all)));
  const fs::path machine_x86 = place(programs_x86, false);
  EXPECT_EQ(find_chrome_exe(ChromeBrowser::chrome, env_of(all)), machine_x86);
  const fs::path machine = place(programs, false);
  EXPECT_EQ(find_chrome_exe(ChromeBrowser::chrome, env_of(all)), machine);
  // A folder named like the program does not count.
  place(local, true);
  EXPECT_EQ(find_chrome_exe(ChromeBrowser::chrome, env_of(all)), machine);
  fs::remove(local.path() / L"Google\\Chrome\\Application\\chrome.exe");
  const fs::path per_user = place(local, false);
  EXPECT_EQ(find_chrome_exe(ChromeBrowser::chrome, env_of(all)), per_user);
  // PROGRAMFILES(X86) unset, as in a 32-bit environment: the others are still tried.
  EXPECT_EQ(find_chrome_exe(ChromeBrowser::chrome, env_of({{"PROGRAMFILES", programs.utf8()}})), machine);
  EXPECT_FALSE(find_chrome_exe(ChromeBrowser::chromium, env_of(all)));
  EXPECT_FALSE(find_chrome_exe(ChromeBrowser::chrome, env_of({})));

  auto roots = chrome_profile_roots(env_of(all));
  ASSERT_TRUE(roots);
  ASSERT_EQ(roots->size(), 1u);
  EXPECT_EQ((*roots)[0].browser, ChromeBrowser::chrome);
  EXPECT_EQ((*roots)[0].path, local.path() / L"Google\\Chrome\\User Data");
  auto none = chrome_profile_roots(env_of({{"PROGRAMFILES", programs.utf8()}}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Profile unavailable");
}

TEST(WindowsEnvironment, VariablesAreReadAsUtf8AndUnsetIsNotEmpty) {
  ::SetEnvironmentVariableW(L"QUORVAL_TEST_VALUE", L"C:\\Users\\Zoë Ämm");
  ::SetEnvironmentVariableW(L"QUORVAL_TEST_EMPTY", L"");
  ::SetEnvironmentVariableW(L"QUORVAL_TEST_UNSET", nullptr);
  const std::wstring long_value(5000, L'x');
  ::SetEnvironmentVariableW(L"QUORVAL_TEST_LONG", long_value.c_str());
  auto env = process_environment();
  EXPECT_EQ(env("QUORVAL_TEST_VALUE"), "C:\\Users\\Zo\xc3\xab \xc3\x84mm");
  EXPECT_EQ(env("QUORVAL_TEST_EMPTY"), "");
  EXPECT_EQ(env("QUORVAL_TEST_UNSET"), std::nullopt);
  EXPECT_EQ(env("QUORVAL_TEST_LONG"), std::string(5000, 'x'));
}

}  // namespace
}  // namespace quorval::chrome_extension
