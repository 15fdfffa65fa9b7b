#pragma once

// The pages' HTTP client. A page's fetch is made by the program (after the permission authority
// checked its address), so the service sees the program's TLS and the page sees the reply as it
// streams in.
//
// Page side: {request: {method, url, headers: [[name, value]], body: base64 | null}, cancelKey?}
// answers {rid, status, statusText, headers: [[name, value]]} once the head is in; the body channel
// then carries {kind: "chunk", data: base64}… and {kind: "end"} or {kind: "error", message}.
// `cancel(rid)` stops the request and its body; `cancel_key(key)` does the same with the key the
// page chose, so a page that gives up before the head (a hung upstream) ends the request and its
// connection at once instead of when the service answers.
//
// Thread-safety: every member may be called from any thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/http_client.h"
#include "core/json_value.h"
#include "core/runtime.h"
#include "shell/app.h"

namespace quorval::shell {

// The page's request as the client sends it; headers the client writes itself (Host, lengths,
// connection handling) are left out. Errors are one sentence.
std::expected<core::HttpRequest, std::string> read_page_request(const core::JsonValue& args);

struct PageHttpOptions {
  core::HttpClientOptions client;
  // A safety net only: the page ends a request it gave up on by cancelling it.
  std::chrono::milliseconds deadline = std::chrono::minutes(30);
};

class PageHttp : public std::enable_shared_from_this<PageHttp> {
 public:
  static std::expected<std::shared_ptr<PageHttp>, std::string> create(core::Runtime& runtime,
                                                                      PageHttpOptions options);

  void fetch(const core::JsonValue& args, std::shared_ptr<Channel> body, std::shared_ptr<InvokeReply> reply);
  // Unknown or finished ids are ignored.
  void cancel(std::uint64_t rid);
  // A key not seen yet is remembered (a few, the newest), so a request that arrives after its
  // cancel is refused at once.
  void cancel_key(const std::string& key);
  // Every running request, for the window that goes away or the program's exit.
  void cancel_all();
  std::size_t running() const;

  PageHttp(core::Runtime& runtime, std::shared_ptr<core::HttpClient> client,
           std::chrono::milliseconds deadline);

 private:
  struct Entry {
    core::TaskHandle<void> task;
    bool cancelled = false;  // asked before the task's handle was kept
    std::string key;         // the page's cancel key, or empty
  };
  static boost::asio::awaitable<void> run(std::shared_ptr<PageHttp> self, std::uint64_t rid,
                                          core::HttpRequest request, std::shared_ptr<Channel> body,
                                          std::shared_ptr<InvokeReply> reply);
  void forget(std::uint64_t rid);

  core::Runtime& runtime_;
  const std::shared_ptr<core::HttpClient> client_;
  const std::chrono::milliseconds deadline_;
  mutable std::mutex mutex_;
  std::uint64_t next_rid_ = 1;                 // guarded by mutex_
  std::map<std::uint64_t, Entry> entries_;     // guarded by mutex_
  std::map<std::string, std::uint64_t> keys_;  // guarded by mutex_: cancel key to running rid
  std::vector<std::string> early_cancels_;     // guarded by mutex_: keys cancelled before their request
};

}  // namespace quorval::shell
