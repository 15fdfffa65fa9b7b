// A child for the process suite, its behaviour named by its first argument:
//   echo               copies standard input to standard output until its end, then exits 0
//   exit N             exits with N
//   streams            writes "out" to standard output and "err" to standard error
//   flood              writes to standard output until a write fails, then exits 3
//   env NAME           writes the variable's value (or "<unset>")
//   cwd                writes its working folder
//   pid-sleep FILE     writes its process id into FILE, then sleeps for ever
//   grandchild FILE    starts "pid-sleep FILE" (a process of its own) and exits 0 once FILE exists
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void write_out(HANDLE h, const std::string& s) {
  DWORD n = 0;
  ::WriteFile(h, s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
}

std::string narrow(const wchar_t* w) {
  char buf[4096];
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, buf, sizeof buf, nullptr, nullptr);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n - 1)) : std::string();
}

void write_pid(const wchar_t* file) {
  const std::wstring tmp = std::wstring(file) + L".tmp";
  if (FILE* f = ::_wfopen(tmp.c_str(), L"wb")) {
    std::fprintf(f, "%lu", ::GetCurrentProcessId());
    std::fclose(f);
    ::MoveFileExW(tmp.c_str(), file, MOVEFILE_REPLACE_EXISTING);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (mode == L"echo") {
    char buf[65536];
    DWORD n = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) {
      DWORD w = 0;
      ::WriteFile(out, buf, n, &w, nullptr);
    }
    return 0;
  }
  if (mode == L"exit" && argc > 2) return static_cast<int>(std::wcstol(argv[2], nullptr, 10));
  if (mode == L"streams") {
    write_out(out, "out");
    write_out(::GetStdHandle(STD_ERROR_HANDLE), "err");
    return 0;
  }
  if (mode == L"flood") {
    const std::string chunk(65536, 'x');
    for (;;) {
      DWORD n = 0;
      if (!::WriteFile(out, chunk.data(), static_cast<DWORD>(chunk.size()), &n, nullptr)) return 3;
    }
  }
  if (mode == L"env" && argc > 2) {
    wchar_t value[4096];
    const DWORD n = ::GetEnvironmentVariableW(argv[2], value, 4096);
    write_out(out, n ? narrow(value) : std::string("<unset>"));
    return 0;
  }
  if (mode == L"cwd") {
    wchar_t dir[MAX_PATH];
    ::GetCurrentDirectoryW(MAX_PATH, dir);
    write_out(out, narrow(dir));
    return 0;
  }
  if (mode == L"pid-sleep" && argc > 2) {
    write_pid(argv[2]);
    ::Sleep(INFINITE);
  }
  if (mode == L"grandchild" && argc > 2) {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" pid-sleep \"" + argv[2] + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 4;
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    for (int i = 0; i < 1000 && ::GetFileAttributesW(argv[2]) == INVALID_FILE_ATTRIBUTES; ++i) ::Sleep(10);
    return 0;
  }
  return 2;
}
