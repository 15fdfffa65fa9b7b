// The stand-in peers on Windows: Winsock for the bridge, anonymous pipes and CreateProcess for Chrome's
// side. A FramedStream's int is a socket or a pipe handle (32 significant bits, see the host's
// platform.hpp); which one it is, the system says.
#include <aclapi.h>
#include <sddl.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <quorval/bridge_files.hpp>
#include <quorval/bridge_frame.hpp>
#include <thread>

#include "fake_extension/peer.hpp"

namespace quorval::fake_extension {
namespace {

HANDLE as_handle(int h) {
  return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(h));
}
SOCKET as_socket(int h) {
  return static_cast<SOCKET>(static_cast<std::intptr_t>(h));
}
int from_handle(HANDLE h) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(h));
}

bool winsock_started = [] {
  WSADATA data;
  return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();

bool is_socket(int h) {
  int type = 0;
  int len = sizeof type;
  return ::getsockopt(as_socket(h), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) == 0;
}

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// One argument as the C runtime splits a command line.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  line += L'"';
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    line.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    line += c;
  }
  line.append(slashes * 2, L'\\');
  line += L'"';
}

// Only this user (as the desktop program keeps the bridge's folder and file).
bool make_private(const std::filesystem::path& path) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  (void)::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  auto user = std::make_unique<unsigned char[]>(size);
  const bool got = ::GetTokenInformation(token, TokenUser, user.get(), size, &size);
  ::CloseHandle(token);
  if (!got) return false;
  PSID me = reinterpret_cast<TOKEN_USER*>(user.get())->User.Sid;
  EXPLICIT_ACCESSW access{};
  access.grfAccessPermissions = GENERIC_ALL;
  access.grfAccessMode = SET_ACCESS;
  access.grfInheritance = NO_INHERITANCE;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.TrusteeType = TRUSTEE_IS_USER;
  access.Trustee.ptstrName = static_cast<LPWSTR>(me);
  PACL acl = nullptr;
  if (::SetEntriesInAclW(1, &access, nullptr, &acl) != ERROR_SUCCESS) return false;
  const DWORD r = ::SetNamedSecurityInfoW(
      const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, me,
      nullptr, acl, nullptr);
  ::LocalFree(acl);
  return r == ERROR_SUCCESS;
}

}  // namespace

void FramedStream::close() {
  if (fd_ != -1) {
    if (is_socket(fd_))
      ::closesocket(as_socket(fd_));
    else
      ::CloseHandle(as_handle(fd_));
  }
  fd_ = -1;
}

void FramedStream::shutdown_write() {
  if (fd_ != -1) ::shutdown(as_socket(fd_), SD_SEND);
}

std::expected<void, PeerError> FramedStream::wait_readable(Deadline deadline) {
  const bool socket = is_socket(fd_);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::unexpected(PeerError::timeout);
    if (socket) {
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(as_socket(fd_), &readable);
      timeval limit{static_cast<long>(left / 1000), static_cast<long>((left % 1000) * 1000)};
      const int r = ::select(0, &readable, nullptr, nullptr, &limit);
      if (r > 0) return {};
      if (r < 0) return std::unexpected(PeerError::io_error);
      continue;
    }
    // An anonymous pipe has no wait of its own: look, and look again shortly.
    DWORD available = 0;
    if (!::PeekNamedPipe(as_handle(fd_), nullptr, 0, nullptr, &available, nullptr) || available > 0)
      return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

namespace {

// Some bytes: the count, 0 at the end of the stream (or a reset), -1 on an error.
long read_some(int fd, char* into, std::size_t size) {
  if (is_socket(fd)) {
    const int n = ::recv(as_socket(fd), into, static_cast<int>(size), 0);
    if (n == SOCKET_ERROR) return ::WSAGetLastError() == WSAECONNRESET ? 0 : -1;
    return n;
  }
  DWORD n = 0;
  if (::ReadFile(as_handle(fd), into, static_cast<DWORD>(size), &n, nullptr)) return static_cast<long>(n);
  return ::GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
}

}  // namespace

std::expected<std::string, PeerError> FramedStream::read_exact(std::size_t size, Deadline deadline) {
  std::string out(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    if (auto w = wait_readable(deadline); !w) return std::unexpected(w.error());
    const long n = read_some(fd_, out.data() + done, size - done);
    if (n == 0) return std::unexpected(PeerError::end_of_stream);
    if (n < 0) return std::unexpected(PeerError::io_error);
    done += static_cast<std::size_t>(n);
  }
  return out;
}

std::expected<std::string, PeerError> FramedStream::read_to_end(Deadline deadline) {
  std::string out;
  char buf[4096];
  for (;;) {
    if (auto w = wait_readable(deadline); !w) return std::unexpected(w.error());
    const long n = read_some(fd_, buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) return std::unexpected(PeerError::io_error);
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::expected<void, PeerError> FramedStream::write_raw(std::string_view bytes) {
  const bool socket = is_socket(fd_);
  while (!bytes.empty()) {
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    DWORD n = 0;
    if (socket) {
      const int sent = ::send(as_socket(fd_), bytes.data(), static_cast<int>(chunk), 0);
      if (sent <= 0) return std::unexpected(PeerError::io_error);
      n = static_cast<DWORD>(sent);
    } else if (!::WriteFile(as_handle(fd_), bytes.data(), chunk, &n, nullptr) || n == 0) {
      return std::unexpected(PeerError::io_error);
    }
    bytes.remove_prefix(n);
  }
  return {};
}

std::expected<void, PeerError> write_connection_file(const std::filesystem::path& data_home,
                                                     std::string_view contents) {
  const auto file = quorval::bridge_files::connection_file_below(data_home);
  const auto dir = file.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || !make_private(dir)) return std::unexpected(PeerError::io_error);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  out.close();
  if (!out || !make_private(file)) return std::unexpected(PeerError::io_error);
  return {};
}

std::expected<StandInBridge, PeerError> StandInBridge::listen(int backlog) {
  FramedStream listener(static_cast<int>(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)));
  if (!listener.is_open()) return std::unexpected(PeerError::io_error);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(as_socket(listener.fd()), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(as_socket(listener.fd()), backlog) != 0)
    return std::unexpected(PeerError::io_error);
  int len = sizeof addr;
  if (::getsockname(as_socket(listener.fd()), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return std::unexpected(PeerError::io_error);
  return StandInBridge(std::move(listener), ntohs(addr.sin_port));
}

std::expected<FramedStream, PeerError> StandInBridge::accept(Deadline deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::unexpected(PeerError::timeout);
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(as_socket(listener_.fd()), &readable);
    timeval limit{static_cast<long>(left / 1000), static_cast<long>((left % 1000) * 1000)};
    const int r = ::select(0, &readable, nullptr, nullptr, &limit);
    if (r < 0) return std::unexpected(PeerError::io_error);
    if (r > 0) break;
  }
  const SOCKET s = ::accept(as_socket(listener_.fd()), nullptr, nullptr);
  if (s == INVALID_SOCKET) return std::unexpected(PeerError::io_error);
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  const BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return FramedStream(static_cast<int>(s));
}

std::vector<std::string> sanitizer_environment() {
  std::vector<std::string> out;
  // Winsock does not start without it.
  for (const char* name : {"SystemRoot", "windir"}) {
    if (const char* v = std::getenv(name)) out.push_back(std::string(name) + "=" + v);
  }
  return out;
}

std::string data_home_variable() {
  return "LOCALAPPDATA";
}

std::filesystem::path make_test_folder() {
  static std::atomic<unsigned> serial{0};
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto dir = base / ("quorval-host-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
                             std::to_string(serial++));
    if (::CreateDirectoryW(dir.c_str(), nullptr)) return dir;
  }
  return {};
}

std::expected<FramedStream, PeerError> connect_loopback(std::uint16_t port) {
  FramedStream s(static_cast<int>(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                               WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (!s.is_open() || ::connect(as_socket(s.fd()), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(PeerError::io_error);
  return s;
}

HostProcess::~HostProcess() {
  if (pid_ > 0) {
    const HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid_));
    if (process != nullptr) {
      ::TerminateProcess(process, 137);
      ::WaitForSingleObject(process, 10000);
      ::CloseHandle(process);
    }
  }
}

std::expected<HostProcess, PeerError> HostProcess::start(const Options& options) {
  // Ours stay here; the child's ends are the only handles it inherits.
  HANDLE ends[3][2] = {};  // [stream][0: read, 1: write]
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  for (auto& end : ends) {
    if (!::CreatePipe(&end[0], &end[1], &inherit, 1 << 20)) return std::unexpected(PeerError::spawn_failed);
  }
  ::SetHandleInformation(ends[0][1], HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(ends[1][0], HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(ends[2][0], HANDLE_FLAG_INHERIT, 0);

  std::wstring line;
  append_quoted(line, options.program.wstring());
  for (const auto& a : options.args) {
    line += L' ';
    append_quoted(line, widen(a));
  }
  std::wstring block;
  for (const auto& e : options.env) block += widen(e) + L'\0';
  block += L'\0';

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ends[0][0];
  startup.hStdOutput = ends[1][1];
  startup.hStdError = ends[2][1];
  PROCESS_INFORMATION info{};
  const BOOL started =
      ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, block.data(), nullptr, &startup, &info);
  ::CloseHandle(ends[0][0]);
  ::CloseHandle(ends[1][1]);
  ::CloseHandle(ends[2][1]);
  HostProcess p;
  p.stdin_ = FramedStream(from_handle(ends[0][1]));
  p.stdout_ = FramedStream(from_handle(ends[1][0]));
  p.stderr_ = FramedStream(from_handle(ends[2][0]));
  if (!started) return std::unexpected(PeerError::spawn_failed);
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  p.pid_ = static_cast<pid_t>(info.dwProcessId);
  return p;
}

std::expected<ExitStatus, PeerError> HostProcess::wait(Deadline deadline) {
  const HANDLE process =
      ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid_));
  if (process == nullptr) return std::unexpected(PeerError::io_error);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  const DWORD r = ::WaitForSingleObject(process, left > 0 ? static_cast<DWORD>(left) : 0);
  DWORD code = 0;
  const bool ended = r == WAIT_OBJECT_0 && ::GetExitCodeProcess(process, &code);
  ::CloseHandle(process);
  if (!ended) return std::unexpected(r == WAIT_TIMEOUT ? PeerError::timeout : PeerError::io_error);
  pid_ = -1;
  return ExitStatus{true, static_cast<int>(code), 0};
}

}  // namespace quorval::fake_extension
