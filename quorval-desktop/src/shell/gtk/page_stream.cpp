#include "shell/gtk/page_stream.h"

#include <cerrno>

#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorval::shell::gtk {

std::unique_ptr<PageStream> PageStream::open(GInputStream** engine_end) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) return nullptr;
  // One way only: the page never writes back.
  ::shutdown(fds[0], SHUT_WR);
  ::shutdown(fds[1], SHUT_RD);
  *engine_end = g_unix_input_stream_new(fds[0], TRUE);
  return std::unique_ptr<PageStream>(new PageStream(fds[1]));
}

PageStream::~PageStream() {
  if (watch_ != 0) g_source_remove(watch_);
  ::close(fd_);
}

bool PageStream::send(std::string_view message) {
  if (broken_) return false;
  if (waiting_.size() - written_ + message.size() + 1 > kMaxWaiting) {
    broken_ = true;
    return false;
  }
  waiting_.append(message);
  waiting_.push_back('\n');
  // With a watch set, the earlier messages are still waiting and this one goes after them.
  if (watch_ == 0 && write_waiting()) watch_ = g_unix_fd_add(fd_, G_IO_OUT, on_writable, this);
  return !broken_;
}

bool PageStream::write_waiting() {
  while (written_ < waiting_.size()) {
    ssize_t n = ::send(fd_, waiting_.data() + written_, waiting_.size() - written_, MSG_NOSIGNAL);
    if (n > 0) {
      written_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // What was written is dropped once it is most of the buffer, so the buffer does not only grow.
      if (written_ > waiting_.size() / 2) {
        waiting_.erase(0, written_);
        written_ = 0;
      }
      return true;
    }
    broken_ = true;  // the engine closed its end
    break;
  }
  waiting_.clear();
  written_ = 0;
  return false;
}

gboolean PageStream::on_writable(gint, GIOCondition, gpointer self) {
  auto* stream = static_cast<PageStream*>(self);
  if (stream->write_waiting()) return G_SOURCE_CONTINUE;
  stream->watch_ = 0;
  return G_SOURCE_REMOVE;
}

}  // namespace quorval::shell::gtk
