// The host's operating system on Windows: kernel handles for Chrome's pipes, Winsock for the bridge.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>

#include "platform.hpp"

namespace quorval::chrome_host::platform {
namespace {

HANDLE as_handle(int h) {
  return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(h));
}
int from_handle(HANDLE h) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(h));
}
SOCKET as_socket(int h) {
  return static_cast<SOCKET>(static_cast<std::intptr_t>(h));
}

bool wait_connected(SOCKET s, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval limit{static_cast<long>(left.count() / 1000), static_cast<long>((left.count() % 1000) * 1000)};
    const int r = ::select(0, nullptr, &writable, &failed, &limit);
    if (r < 0 && ::WSAGetLastError() == WSAEINTR) continue;
    if (r <= 0 || FD_ISSET(s, &failed)) return false;
    int error = 0;
    int len = sizeof error;
    return ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) == 0 && error == 0;
  }
}

struct ThreadStart {
  void (*body)(int);
  int arg;
};

DWORD WINAPI run_thread(void* start) {
  const ThreadStart s = *static_cast<ThreadStart*>(start);
  delete static_cast<ThreadStart*>(start);
  s.body(s.arg);
  return 0;
}

constexpr DWORD kMaxCall = 1u << 30;

// Set once the relay thread has ended the connection. A shutdown through one handle of a connection
// does not end a receive already blocked on another handle of it (so Wine behaves), so the reader
// waits for its data or this, whichever comes first.
HANDLE g_connection_ended = nullptr;

// One blocking receive that the end of the connection also ends (as the end of the stream).
std::ptrdiff_t receive(SOCKET s, char* into, std::size_t size) {
  thread_local const HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (done == nullptr) return -1;
  if (g_connection_ended != nullptr && ::WaitForSingleObject(g_connection_ended, 0) == WAIT_OBJECT_0)
    return 0;
  ::ResetEvent(done);
  WSAOVERLAPPED pending{};
  pending.hEvent = done;
  WSABUF buffer{static_cast<ULONG>(std::min<std::size_t>(size, kMaxCall)), into};
  DWORD got = 0, flags = 0;
  if (::WSARecv(s, &buffer, 1, &got, &flags, &pending, nullptr) != 0 && ::WSAGetLastError() != WSA_IO_PENDING)
    return -1;
  const HANDLE waits[2] = {done, g_connection_ended};
  const DWORD woke = ::WaitForMultipleObjects(g_connection_ended != nullptr ? 2 : 1, waits, FALSE, INFINITE);
  if (woke == WAIT_OBJECT_0 + 1) ::CancelIoEx(reinterpret_cast<HANDLE>(s), &pending);
  // Waits for the receive to finish or be cancelled: its buffer is ours again only then.
  if (!::WSAGetOverlappedResult(s, &pending, &got, TRUE, &flags)) return woke == WAIT_OBJECT_0 + 1 ? 0 : -1;
  return got;
}

}  // namespace

void prepare_process() {
  // The streams are read and written through their handles, which never translate line ends; the C
  // runtime's view of them is made binary as well, so nothing else can.
  (void)::_setmode(_fileno(stdin), _O_BINARY);
  (void)::_setmode(_fileno(stdout), _O_BINARY);
  // A failed start shows up as a failed connect.
  WSADATA data;
  (void)::WSAStartup(MAKEWORD(2, 2), &data);
  g_connection_ended = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

int standard_input() {
  return from_handle(::GetStdHandle(STD_INPUT_HANDLE));
}
int standard_output() {
  return from_handle(::GetStdHandle(STD_OUTPUT_HANDLE));
}

void write_failure_line(std::string_view line) {
  const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  while (!line.empty()) {
    DWORD n = 0;
    if (!::WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &n, nullptr) || n == 0) break;
    line.remove_prefix(n);
  }
}

std::ptrdiff_t read_some(int handle, Channel channel, char* into, std::size_t size) {
  if (channel == Channel::socket) {
    return receive(as_socket(handle), into, size);
  }
  DWORD n = 0;
  if (::ReadFile(as_handle(handle), into, static_cast<DWORD>(std::min<std::size_t>(size, kMaxCall)), &n,
                 nullptr))
    return n;
  // The writer closed its end: Chrome closed the port.
  const DWORD error = ::GetLastError();
  return error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF ? 0 : -1;
}

std::ptrdiff_t write_some(int handle, Channel channel, const Bytes* parts, int count) {
  if (count < 1 || count > 2) return -1;
  if (channel == Channel::socket) {
    WSABUF buffers[2];
    for (int i = 0; i < count; ++i)
      buffers[i] = {static_cast<ULONG>(std::min<std::size_t>(parts[i].size, kMaxCall)),
                    const_cast<char*>(parts[i].data)};
    for (;;) {
      DWORD sent = 0;
      if (::WSASend(as_socket(handle), buffers, static_cast<DWORD>(count), &sent, 0, nullptr, nullptr) == 0)
        return sent;
      if (::WSAGetLastError() != WSAEINTR) return -1;
    }
  }
  // A pipe takes one buffer a call; the caller goes on with the rest.
  DWORD written = 0;
  if (!::WriteFile(as_handle(handle), parts[0].data,
                   static_cast<DWORD>(std::min<std::size_t>(parts[0].size, kMaxCall)), &written, nullptr))
    return -1;
  return written;
}

void widen_pipe(int, std::size_t) {
  // The pipe's buffer is the creator's choice (Chrome's) on Windows.
}

std::expected<int, HostError> connect_tcp(const sockaddr_in& address, std::chrono::milliseconds timeout) {
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::unexpected(HostError::connect_failed);
  // Non-blocking only for the bounded connect; every later read and write blocks.
  u_long non_blocking = 1;
  bool connected = ::ioctlsocket(s, FIONBIO, &non_blocking) == 0;
  if (connected && ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    connected = ::WSAGetLastError() == WSAEWOULDBLOCK && wait_connected(s, timeout);
  non_blocking = 0;
  if (!connected || ::ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
    ::closesocket(s);
    return std::unexpected(HostError::connect_failed);
  }
  const BOOL one = TRUE;
  if (::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one) != 0) {
    ::closesocket(s);
    return std::unexpected(HostError::no_delay_refused);
  }
  return static_cast<int>(s);
}

int duplicate_connection(int connection) {
  WSAPROTOCOL_INFOW info{};
  if (::WSADuplicateSocketW(as_socket(connection), ::GetCurrentProcessId(), &info) != 0) return -1;
  const SOCKET copy = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                                   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return copy == INVALID_SOCKET ? -1 : static_cast<int>(copy);
}

void end_connection(int connection) {
  ::shutdown(as_socket(connection), SD_BOTH);
  ::closesocket(as_socket(connection));
  if (g_connection_ended != nullptr) ::SetEvent(g_connection_ended);
}

void close_connection(int connection) {
  ::closesocket(as_socket(connection));
}

bool start_detached_thread(void (*body)(int), int arg, std::size_t stack_bytes) {
  auto* start = new ThreadStart{body, arg};
  const HANDLE thread =
      ::CreateThread(nullptr, stack_bytes, run_thread, start, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) {
    delete start;
    return false;
  }
  ::CloseHandle(thread);
  return true;
}

}  // namespace quorval::chrome_host::platform
