#pragma once

// The program's end of a page's message stream: one end of a socket pair, whose other end the engine
// reads as the body of the runtime's never-ending request. Messages reach the page in the order they
// were sent, and the window process never turns them into script values (a script run per message
// made it build and drop a script context each time). The engine drains the socket whether or not
// the page's script reads, so the runtime acknowledges what it consumed and no more than a window
// goes out unacknowledged (StreamWindow); the rest waits here. Main thread only.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gio/gio.h>

#include "shell/stream_window.h"

namespace quorval::shell::gtk {

class PageStream {
 public:
  // `on_given_up` runs from the main loop when the engine's end closes or the page stalls; the stream
  // may be destroyed in it.
  static std::unique_ptr<PageStream> open(GInputStream** engine_end, PageStreamLimits limits,
                                          std::function<void()> on_given_up);
  ~PageStream();
  PageStream(const PageStream&) = delete;
  PageStream& operator=(const PageStream&) = delete;

  // Queues `message` and a line break; false, with nothing queued, once the engine's end closed or
  // the bytes not acknowledged would pass the cap: the stream must then be given up.
  bool send(std::string_view message);
  // The page's count of the bytes it consumed; a count no stream could have is ignored.
  void acknowledge(std::uint64_t consumed);
  // Whether messages wait for the page to acknowledge (the page's new calls are held meanwhile).
  bool backlogged() const { return window_.backlogged(); }
  // The messages the page may not have consumed, oldest first; the stream sends nothing after.
  std::vector<StreamWindow::Unconsumed> give_up();

 private:
  PageStream(int fd, PageStreamLimits limits, std::function<void()> on_given_up)
      : fd_(fd), limits_(limits), window_(limits.window, limits.cap), on_given_up_(std::move(on_given_up)) {}
  // Writes what the window lets go; false once the engine's end closed.
  bool write_ready();
  void arm();
  void fail();
  static gboolean on_writable(gint fd, GIOCondition, gpointer self);
  static gboolean on_stalled(gpointer self);
  static gboolean on_failed(gpointer self);

  int fd_;
  const PageStreamLimits limits_;
  StreamWindow window_;
  std::function<void()> on_given_up_;
  guint watch_ = 0;  // waits for room in the socket
  guint stall_ = 0;  // waits for the page's next acknowledgement
  guint failed_ = 0;
  bool broken_ = false;
};

}  // namespace quorval::shell::gtk
