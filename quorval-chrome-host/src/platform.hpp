// What the host needs of its operating system. One backend per platform (platform_posix.cpp,
// platform_windows.cpp, picked by the build); every rule of the host (the order of start-up, the
// checks, the relay, the failure line) lives in the shared files that call these.
//
// A handle is an int: a file descriptor, or on Windows a kernel handle or socket, which carry only
// 32 significant bits (Windows keeps them so for 32-bit processes), so they pass through an int
// unchanged. -1 is no handle.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "error.hpp"
#include "net.hpp"

namespace quorval::chrome_host {

enum class Channel {
  pipe,    // one of Chrome's standard streams
  socket,  // the bridge connection: a closed peer is an error value, never a signal
};

namespace platform {

// Once, before anything else: standard input and output carry bytes unchanged (binary mode), a
// closed pipe or socket is an error value and never a signal, and sockets can be made.
void prepare_process();

int standard_input();
int standard_output();

// The failure line on standard error. Best effort: there is no one to tell when it is gone.
void write_failure_line(std::string_view line);

// Some bytes from `handle` into `into`: the count read, 0 at the end of the stream, -1 on an error.
// An interrupted call is repeated.
std::ptrdiff_t read_some(int handle, Channel channel, char* into, std::size_t size);

struct Bytes {
  const char* data;
  std::size_t size;
};
// Writes from the front of `parts` (one or two of them) as much as the handle takes in one call:
// the count written, or -1 on an error. An interrupted call is repeated.
std::ptrdiff_t write_some(int handle, Channel channel, const Bytes* parts, int count);

// Gives a pipe room for `bytes` at once. Best effort.
void widen_pipe(int handle, std::size_t bytes);

// A blocking TCP connection to `address`, made within `timeout`, with no-delay on.
// connect_failed or no_delay_refused.
std::expected<int, HostError> connect_tcp(const sockaddr_in& address, std::chrono::milliseconds timeout);

// A second handle of the same connection; -1 when it cannot be made.
int duplicate_connection(int connection);

// Shuts the connection down both ways (so a read on another handle of it sees the end of the
// stream; an error of the shutdown is dropped), then closes this handle.
void end_connection(int connection);
void close_connection(int connection);

// Runs `body(arg)` on a new detached thread with a stack of `stack_bytes`; false when it cannot start.
bool start_detached_thread(void (*body)(int), int arg, std::size_t stack_bytes);

}  // namespace platform
}  // namespace quorval::chrome_host
