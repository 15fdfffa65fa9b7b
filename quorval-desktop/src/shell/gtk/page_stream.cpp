#include "shell/gtk/page_stream.h"

#include <cerrno>

#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorval::shell::gtk {

std::unique_ptr<PageStream> PageStream::open(GInputStream** engine_end, PageStreamLimits limits,
                                             std::function<void()> on_given_up) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) return nullptr;
  // One way only: the page's acknowledgements come as script messages.
  ::shutdown(fds[0], SHUT_WR);
  ::shutdown(fds[1], SHUT_RD);
  *engine_end = g_unix_input_stream_new(fds[0], TRUE);
  return std::unique_ptr<PageStream>(new PageStream(fds[1], limits, std::move(on_given_up)));
}

PageStream::~PageStream() {
  for (guint source : {watch_, stall_, failed_}) {
    if (source != 0) g_source_remove(source);
  }
  ::close(fd_);
}

bool PageStream::send(std::string_view message) {
  if (broken_ || !window_.push(message)) return false;
  // With a watch set, the earlier bytes are still waiting and these go after them.
  if (watch_ == 0 && !write_ready()) {
    fail();
    return true;  // queued: handed back by give_up
  }
  arm();
  return true;
}

void PageStream::acknowledge(std::uint64_t consumed) {
  if (broken_) return;
  std::uint64_t before = window_.acknowledged();
  if (!window_.acknowledge(consumed)) return;
  if (consumed != before && stall_ != 0) {
    g_source_remove(stall_);
    stall_ = 0;
  }
  if (watch_ == 0 && !write_ready()) {
    fail();
    return;
  }
  arm();
}

std::vector<StreamWindow::Unconsumed> PageStream::give_up() {
  broken_ = true;
  return window_.take_unconsumed();
}

bool PageStream::write_ready() {
  for (;;) {
    auto ready = window_.ready();
    if (ready.empty()) return true;
    ssize_t n = ::send(fd_, ready.data(), ready.size(), MSG_NOSIGNAL);
    if (n > 0) {
      window_.wrote(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      watch_ = g_unix_fd_add(fd_, G_IO_OUT, on_writable, this);
      return true;
    }
    return false;  // the engine closed its end
  }
}

// While bytes are out with the page and more wait, the page's next acknowledgement has a deadline.
void PageStream::arm() {
  if (broken_ || stall_ != 0 || !window_.backlogged()) return;
  stall_ = g_timeout_add(static_cast<guint>(limits_.stall.count()), on_stalled, this);
}

void PageStream::fail() {
  broken_ = true;
  if (failed_ == 0) failed_ = g_idle_add(on_failed, this);
}

gboolean PageStream::on_writable(gint, GIOCondition, gpointer self) {
  auto* stream = static_cast<PageStream*>(self);
  stream->watch_ = 0;
  if (!stream->write_ready()) stream->fail();
  stream->arm();
  // A new watch was added if the socket is full again.
  return G_SOURCE_REMOVE;
}

gboolean PageStream::on_stalled(gpointer self) {
  auto* stream = static_cast<PageStream*>(self);
  stream->stall_ = 0;
  stream->broken_ = true;
  auto given_up = stream->on_given_up_;
  given_up();  // may destroy the stream
  return G_SOURCE_REMOVE;
}

gboolean PageStream::on_failed(gpointer self) {
  auto* stream = static_cast<PageStream*>(self);
  stream->failed_ = 0;
  auto given_up = stream->on_given_up_;
  given_up();  // may destroy the stream
  return G_SOURCE_REMOVE;
}

}  // namespace quorval::shell::gtk
