// A stand-in for reg.exe: writes the arguments it was started with, as the C runtime reads its command
// line, one UTF-8 line each, into the file named by QUORVAL_STUB_RECORD, and exits with the code in
// QUORVAL_STUB_EXIT (0 when unset).
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  wchar_t record[MAX_PATH] = {};
  if (::GetEnvironmentVariableW(L"QUORVAL_STUB_RECORD", record, MAX_PATH) > 0) {
    if (FILE* f = ::_wfopen(record, L"wb")) {
      for (int i = 1; i < argc; ++i) {
        char line[4096];
        const int n = ::WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, line, sizeof line, nullptr, nullptr);
        if (n > 0) std::fprintf(f, "%s\n", line);
      }
      std::fclose(f);
    }
  }
  wchar_t code[16] = {};
  if (::GetEnvironmentVariableW(L"QUORVAL_STUB_EXIT", code, 16) > 0) return static_cast<int>(std::wcstol(code, nullptr, 10));
  return 0;
}
