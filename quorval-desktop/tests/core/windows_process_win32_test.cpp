// The command-line rule of the Windows backends: every argument comes back whole and unchanged
// through the system's own parser, whatever spaces, quotes and backslashes it holds.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/windows_process.h"

namespace quorval::core::windows {
namespace {

TEST(WindowsCommandLine, EveryArgumentIsReadBackAsGiven) {
  const std::vector<std::wstring> args = {
      L"ADD", L"", L"two words", L"C:\\Program Files\\Quorval\\", L"trailing\\\\", L"quote\"inside",
      L"\\\"escaped\\\"", L"tab\there", L"HKCU\\Software\\Google\\Chrome\\NativeMessagingHosts\\ai.quorval.plavex",
      L"/d", L"C:\\Users\\Zoë Ämm\\AppData\\Local\\Quorval\\PlavexBridge\\ai.quorval.plavex.json"};
  const std::wstring line = command_line(L"C:\\Windows\\System32\\reg.exe", args);
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &argc);
  ASSERT_NE(argv, nullptr);
  ASSERT_EQ(argc, static_cast<int>(args.size()) + 1);
  EXPECT_EQ(std::wstring(argv[0]), L"C:\\Windows\\System32\\reg.exe");
  for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(std::wstring(argv[i + 1]), args[i]) << i;
  ::LocalFree(argv);
  // A plain word is left as it is.
  EXPECT_EQ(quote_argument(L"/ve"), L"/ve");
  EXPECT_EQ(system_program(L"reg.exe").filename(), L"reg.exe");
}

}  // namespace
}  // namespace quorval::core::windows
