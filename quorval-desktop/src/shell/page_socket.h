#pragma once

// The pages' WebSockets. A page never opens a socket itself: the web engine would connect to whoever
// holds the address (on this computer, another user who took the service's port while it was down)
// and hand it the credential the page put in the address or the upgrade. The program opens the
// socket with its own client instead, which refuses a loopback listener of another user before it
// sends a byte, and the credential travels only as the upgrade's Authorization field, which the
// program adds.
//
// Page side:
//   connect {url, protocols?: [text], authorization?: text, onEvent: channel} answers {sid} once the
//     upgrade was accepted, or fails with one sentence; the channel then carries
//     {kind: "message", text} or {kind: "message", binary: base64}, in order, and at the end exactly
//     one {kind: "closed", code, reason, error?} (error: the sentence when the link failed).
//   send {sid, text} or {sid, binary: base64}: queued in order behind what was sent before.
//   close {sid, code?, reason?}: the closing handshake, then the channel's "closed".
//
// Thread-safety: every member may be called from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "core/json_value.h"
#include "core/runtime.h"
#include "core/websocket_client.h"
#include "shell/app.h"

namespace quorval::shell {

// What a page asked to open, checked. Errors are one sentence.
struct PageSocketRequest {
  core::WebSocketConnectRequest connect;
};
std::expected<PageSocketRequest, std::string> read_page_socket_request(const core::JsonValue& args);

struct PageSocketOptions {
  core::WebSocketOptions socket;
  std::chrono::milliseconds connect_timeout{15000};
  // What the page sent that has not reached the socket yet; past it the link is dropped with its
  // sentence rather than grow without bound behind a peer that stopped reading. Above what a page
  // sends at once: the recording's buffer of a long outage (15 minutes of 16 kHz stereo, 57.6 MB)
  // goes out in one go when the link comes back.
  std::size_t max_queued_bytes = 64 * 1024 * 1024;
  // The program pings an idle link (a page cannot), so a proxy's idle cut does not end it and a
  // dead peer is noticed: nothing heard for `silence_limit` ends the link.
  std::chrono::milliseconds ping_interval{30000};
  std::chrono::milliseconds silence_limit{75000};
  // Links open at once across the pages (a few each: live events twice, speech, a call); a page
  // that opens more is refused rather than let hold sockets without end.
  std::size_t max_links = 32;
};

class PageSockets : public std::enable_shared_from_this<PageSockets> {
 public:
  static std::expected<std::shared_ptr<PageSockets>, std::string> create(core::Runtime& runtime,
                                                                         PageSocketOptions options);
  PageSockets(core::Runtime& runtime, std::shared_ptr<boost::asio::ssl::context> tls,
              PageSocketOptions options);

  // `owner` names the document that asked (its window); close_owned_by ends its links when that
  // document goes, since a page that is gone cannot close them.
  void connect(const core::JsonValue& args, std::string owner, std::shared_ptr<Channel> events,
               std::shared_ptr<InvokeReply> reply);
  void send(const core::JsonValue& args, std::shared_ptr<InvokeReply> reply);
  void close(const core::JsonValue& args, std::shared_ptr<InvokeReply> reply);
  // Every link, for the window that goes away or the program's exit.
  void close_all();
  void close_owned_by(const std::string& owner);
  std::size_t open_links() const;

 private:
  struct Link;
  static boost::asio::awaitable<void> run(std::shared_ptr<PageSockets> self, std::shared_ptr<Link> link,
                                          core::WebSocketConnectRequest request,
                                          std::shared_ptr<InvokeReply> reply);
  static boost::asio::awaitable<void> drain(std::shared_ptr<PageSockets> self, std::shared_ptr<Link> link);
  static boost::asio::awaitable<void> keep_alive(std::shared_ptr<PageSockets> self,
                                                 std::shared_ptr<Link> link);
  std::shared_ptr<Link> find(const core::JsonValue& args);
  void close_matching(const std::string* owner);
  void forget(std::uint64_t sid);

  core::Runtime& runtime_;
  const std::shared_ptr<boost::asio::ssl::context> tls_;
  const PageSocketOptions options_;
  mutable std::mutex mutex_;
  std::uint64_t next_sid_ = 1;                            // guarded by mutex_
  std::map<std::uint64_t, std::shared_ptr<Link>> links_;  // guarded by mutex_
};

}  // namespace quorval::shell
