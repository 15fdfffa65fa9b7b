#pragma once

// The program's end of a page's message stream: one end of a socket pair, whose other end the engine
// reads as the body of the runtime's never-ending request. Messages reach the page in the order they
// were sent, and the window process never turns them into script values (a script run per message
// made it build and drop a script context each time). Main thread only.

#include <memory>
#include <string>
#include <string_view>

#include <gio/gio.h>

namespace quorval::shell::gtk {

class PageStream {
 public:
  // More than this waiting for a page that does not read: the stream is given up.
  static constexpr std::size_t kMaxWaiting = 256 * 1024 * 1024;

  // The stream and the engine's end (a new reference), or null when no socket pair could be made.
  static std::unique_ptr<PageStream> open(GInputStream** engine_end);
  ~PageStream();
  PageStream(const PageStream&) = delete;
  PageStream& operator=(const PageStream&) = delete;

  // Queues `message` and a line break. False once the page's end is gone or it stopped reading; the
  // message was then not delivered whole.
  bool send(std::string_view message);

 private:
  explicit PageStream(int fd) : fd_(fd) {}
  // Writes what the socket takes; true while something still waits for the page.
  bool write_waiting();
  static gboolean on_writable(gint fd, GIOCondition, gpointer self);

  int fd_;
  std::string waiting_;
  std::size_t written_ = 0;  // of waiting_
  guint watch_ = 0;
  bool broken_ = false;
};

}  // namespace quorval::shell::gtk
