#include "core/windows_process.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "core/windows_text.h"

namespace quorval::core::windows {

std::wstring quote_argument(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them: then each is doubled, and the quote escaped.
    if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
    else out.append(backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  // Before the closing quote every backslash is doubled.
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring command_line(const std::filesystem::path& program, const std::vector<std::wstring>& args) {
  std::wstring line = quote_argument(program.wstring());
  for (const auto& a : args) {
    line.push_back(L' ');
    line += quote_argument(a);
  }
  return line;
}

std::filesystem::path system_program(std::wstring_view file_name) {
  wchar_t folder[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(folder, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::filesystem::path(L"C:\\Windows\\System32") / file_name;
  return std::filesystem::path(std::wstring(folder, n)) / file_name;
}

namespace {

struct Closer {
  void operator()(HANDLE h) const {
    if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};
using Owned = std::unique_ptr<void, Closer>;

// An inheritable copy of `h` for the child; null stays null.
std::unexpected<StartFailure> failure(DWORD code) {
  return std::unexpected(StartFailure{code, error_text(code)});
}

std::expected<Owned, StartFailure> inheritable(HANDLE h) {
  if (!h || h == INVALID_HANDLE_VALUE) return Owned();
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return failure(::GetLastError());
  return Owned(copy);
}

}  // namespace

std::expected<Started, StartFailure> start_process(const StartRequest& request) {
  std::vector<std::wstring> args;
  for (const auto& a : request.args) {
    auto wide = to_wide(a);
    if (!wide) return std::unexpected(StartFailure{ERROR_INVALID_PARAMETER, "an argument is not valid UTF-8"});
    args.push_back(std::move(*wide));
  }
  std::wstring line = command_line(request.program, args);

  auto in = inheritable(request.std_in);
  auto out = inheritable(request.std_out);
  auto err = inheritable(request.std_err);
  for (auto* h : {&in, &out, &err})
    if (!*h) return std::unexpected(h->error());
  std::vector<HANDLE> handles;
  for (auto* h : {&in, &out, &err})
    if (**h) handles.push_back((*h)->get());

  // Only the listed handles reach the child.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size))
    return failure(::GetLastError());
  struct Deleter {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~Deleter() { ::DeleteProcThreadAttributeList(list); }
  } deleter{attributes};
  if (!handles.empty() &&
      !::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                   handles.size() * sizeof(HANDLE), nullptr, nullptr))
    return failure(::GetLastError());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  if (!handles.empty()) {
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = *in ? in->get() : nullptr;
    startup.StartupInfo.hStdOutput = *out ? out->get() : nullptr;
    startup.StartupInfo.hStdError = *err ? err->get() : nullptr;
    startup.lpAttributeList = attributes;
  }
  DWORD flags = request.creation_flags | (handles.empty() ? 0 : EXTENDED_STARTUPINFO_PRESENT);
  if (!request.environment.empty()) flags |= CREATE_UNICODE_ENVIRONMENT;
  const std::wstring directory = request.working_dir ? request.working_dir->wstring() : std::wstring();
  if (request.job) flags |= CREATE_SUSPENDED;
  PROCESS_INFORMATION info{};
  const std::wstring program = request.program.wstring();
  std::wstring environment = request.environment;
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, handles.empty() ? FALSE : TRUE, flags,
                        environment.empty() ? nullptr : environment.data(),
                        directory.empty() ? nullptr : directory.c_str(), &startup.StartupInfo, &info))
    return failure(::GetLastError());
  Owned thread(info.hThread);
  if (request.job) {
    // In the job before it runs: a helper can never outlive the program, even for an instant.
    if (!::AssignProcessToJobObject(request.job, info.hProcess)) {
      const DWORD code = ::GetLastError();
      ::TerminateProcess(info.hProcess, 1);
      ::WaitForSingleObject(info.hProcess, 5000);
      ::CloseHandle(info.hProcess);
      return failure(code);
    }
    ::ResumeThread(info.hThread);
  }
  return Started{info.hProcess, info.dwProcessId};
}

std::optional<std::uint32_t> wait_for_exit(HANDLE process, std::chrono::milliseconds deadline) {
  const DWORD ms = deadline.count() < 0 ? 0 : static_cast<DWORD>(std::min<long long>(deadline.count(), 0x7fffffff));
  if (::WaitForSingleObject(process, ms) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return std::nullopt;
  return code;
}

}  // namespace quorval::core::windows
