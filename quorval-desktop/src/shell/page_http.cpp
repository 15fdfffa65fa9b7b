#include "shell/page_http.h"

#include <algorithm>
#include <array>
#include <functional>

#include "core/base64.h"
#include "core/json_writer.h"

namespace quorval::shell {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kCancelled = "The request was cancelled.";

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The client writes these itself; a second copy from the page would make the request ambiguous.
bool client_owned_header(std::string_view name) {
  static constexpr std::array<std::string_view, 8> owned = {
      "host", "content-length", "connection", "transfer-encoding", "keep-alive", "upgrade", "te", "trailer"};
  for (auto o : owned)
    if (iequals(name, o)) return true;
  return false;
}

std::string json_text(const core::JsonValue& value) {
  auto written = core::write_json(value);
  return written ? std::move(*written) : std::string("null");
}

core::JsonValue message(std::string_view kind) {
  core::JsonValue m = core::JsonValue::object();
  m.set("kind", core::JsonValue(kind));
  return m;
}

core::JsonValue head_answer(std::uint64_t rid, const core::HttpResponseHead& head) {
  core::JsonValue headers = core::JsonValue::array();
  for (const auto& [name, value] : head.headers.fields)
    headers.push_back(core::JsonValue::array({core::JsonValue(name), core::JsonValue(value)}));
  core::JsonValue answer = core::JsonValue::object();
  answer.set("rid", core::JsonValue(rid));
  answer.set("status", core::JsonValue(head.status));
  answer.set("statusText", core::JsonValue(head.reason));
  answer.set("headers", std::move(headers));
  return answer;
}

// Answers whatever the exchange left unanswered when the task ends without reaching its own answer
// (cancelled, or the runtime going away), so the page never waits for nothing.
struct Unanswered {
  std::shared_ptr<InvokeReply> reply;
  std::shared_ptr<Channel> body;
  std::shared_ptr<bool> head_sent;
  std::function<void()> release;
  bool done = false;
  ~Unanswered() {
    release();
    if (done) return;
    if (!*head_sent) {
      reply->reject_text(kCancelled);
      return;
    }
    core::JsonValue m = message("error");
    m.set("message", core::JsonValue(kCancelled));
    (void)body->send(m);
  }
};

}  // namespace

std::expected<core::HttpRequest, std::string> read_page_request(const core::JsonValue& args) {
  const auto* request = args.find("request");
  if (request == nullptr || !request->is_object()) return std::unexpected("The request is missing.");
  core::HttpRequest out;
  const auto* url = request->find("url");
  if (url == nullptr || !url->is_string() || url->as_string().empty())
    return std::unexpected("The request has no address.");
  out.url = url->as_string();
  if (const auto* method = request->find("method"); method != nullptr && !method->is_null()) {
    if (!method->is_string()) return std::unexpected("The request method is not valid.");
    out.method = method->as_string();
  }
  if (const auto* headers = request->find("headers"); headers != nullptr && !headers->is_null()) {
    if (!headers->is_array()) return std::unexpected("The request headers are not a list of pairs.");
    for (const auto& pair : headers->as_array()) {
      if (!pair.is_array() || pair.size() != 2 || !pair.as_array()[0].is_string() ||
          !pair.as_array()[1].is_string())
        return std::unexpected("The request headers are not a list of pairs.");
      const auto& name = pair.as_array()[0].as_string();
      if (client_owned_header(name)) continue;
      out.headers.add(name, pair.as_array()[1].as_string());
    }
  }
  if (const auto* body = request->find("body"); body != nullptr && !body->is_null()) {
    if (!body->is_string()) return std::unexpected("The request body is not base64 text.");
    auto bytes = core::base64_decode(body->as_string());
    if (!bytes) return std::unexpected("The request body is not base64 text.");
    out.body.assign(bytes->begin(), bytes->end());
  }
  return out;
}

PageHttp::PageHttp(core::Runtime& runtime, std::shared_ptr<core::HttpClient> client,
                   std::chrono::milliseconds deadline)
    : runtime_(runtime), client_(std::move(client)), deadline_(deadline) {}

std::expected<std::shared_ptr<PageHttp>, std::string> PageHttp::create(core::Runtime& runtime,
                                                                       PageHttpOptions options) {
  auto client = core::HttpClient::create(runtime.executor(), std::move(options.client));
  if (!client) return std::unexpected(client.error().message);
  return std::make_shared<PageHttp>(runtime, std::move(*client), options.deadline);
}

void PageHttp::fetch(const core::JsonValue& args, std::shared_ptr<Channel> body,
                     std::shared_ptr<InvokeReply> reply) {
  auto request = read_page_request(args);
  if (!request) return reply->reject_text(request.error());
  if (!body) return reply->reject_text("The request names no channel for its body.");
  std::string key;
  if (const auto* k = args.find("cancelKey"); k != nullptr && k->is_string()) key = k->as_string();
  if (key.size() > 128) return reply->reject_text("The request's cancel key is not valid.");
  std::uint64_t rid = 0;
  {
    std::lock_guard lock(mutex_);
    if (!key.empty()) {
      if (auto early = std::find(early_cancels_.begin(), early_cancels_.end(), key);
          early != early_cancels_.end()) {
        early_cancels_.erase(early);
        return reply->reject_text(kCancelled);
      }
      if (keys_.contains(key)) return reply->reject_text("The request's cancel key is already in use.");
    }
    rid = next_rid_++;
    entries_.emplace(rid, Entry{.key = key});
    if (!key.empty()) keys_.emplace(key, rid);
  }
  auto task =
      runtime_.spawn(run(shared_from_this(), rid, std::move(*request), std::move(body), std::move(reply)));
  std::lock_guard lock(mutex_);
  auto it = entries_.find(rid);
  if (it == entries_.end()) return;  // already over
  if (it->second.cancelled) task.abort();
  it->second.task = std::move(task);
}

asio::awaitable<void> PageHttp::run(std::shared_ptr<PageHttp> self, std::uint64_t rid,
                                    core::HttpRequest request, std::shared_ptr<Channel> body,
                                    std::shared_ptr<InvokeReply> reply) {
  auto head_sent = std::make_shared<bool>(false);
  Unanswered guard{reply, body, head_sent, [self, rid] { self->forget(rid); }};
  core::HttpHeadHandler on_head =
      [rid, reply, head_sent](const core::HttpResponseHead& head) -> std::expected<void, core::NetError> {
    reply->resolve(json_text(head_answer(rid, head)));
    *head_sent = true;
    return {};
  };
  core::HttpChunkHandler on_chunk = [body](std::string_view chunk) -> std::expected<void, core::NetError> {
    core::JsonValue m = message("chunk");
    m.set("data", core::JsonValue(core::base64_encode(chunk)));
    if (auto sent = body->send(m); !sent)
      return std::unexpected(core::NetError{core::NetErrorKind::aborted, "The page that asked is gone."});
    return {};
  };
  auto exchange = self->client_->send_streamed(std::move(request), self->deadline_, std::move(on_chunk),
                                               std::move(on_head));
  auto result = co_await std::move(exchange);
  guard.done = true;
  if (result) {
    (void)body->send(message("end"));
  } else if (!*head_sent) {
    reply->reject_text(result.error().message);
  } else {
    core::JsonValue m = message("error");
    m.set("message", core::JsonValue(result.error().message));
    (void)body->send(m);
  }
}

void PageHttp::forget(std::uint64_t rid) {
  core::TaskHandle<void> task;
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(rid); it != entries_.end()) {
    task = std::move(it->second.task);
    if (!it->second.key.empty()) keys_.erase(it->second.key);
    entries_.erase(it);
  }
}

void PageHttp::cancel_key(const std::string& key) {
  if (key.empty()) return;
  std::lock_guard lock(mutex_);
  auto found = keys_.find(key);
  if (found == keys_.end()) {
    // Bounded: a page cancels what it started, so only a handful can be early at once.
    constexpr std::size_t kEarlyKept = 64;
    if (early_cancels_.size() >= kEarlyKept) early_cancels_.erase(early_cancels_.begin());
    early_cancels_.push_back(key);
    return;
  }
  auto it = entries_.find(found->second);
  if (it == entries_.end()) return;
  it->second.cancelled = true;
  it->second.task.abort();
}

void PageHttp::cancel(std::uint64_t rid) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(rid);
  if (it == entries_.end()) return;
  it->second.cancelled = true;
  it->second.task.abort();
}

void PageHttp::cancel_all() {
  std::lock_guard lock(mutex_);
  for (auto& [rid, entry] : entries_) {
    entry.cancelled = true;
    entry.task.abort();
  }
}

std::size_t PageHttp::running() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace quorval::shell
