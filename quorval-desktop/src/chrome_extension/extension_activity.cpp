#include "chrome_extension/extension_activity.h"

#include <algorithm>

#include "core/url.h"

namespace quorval::chrome_extension {

namespace {

// The first `limit` Unicode scalar values of valid UTF-8 text.
std::string first_scalars(const std::string& text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool starts_scalar = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts_scalar && count++ == limit) return text.substr(0, i);
  }
  return text;
}

const core::JsonValue* member_of(const core::JsonValue* object, std::string_view key) {
  if (!object || !object->is_object()) return nullptr;
  return object->find(key);
}

const std::string* text_member(const core::JsonValue* object, std::string_view key) {
  const auto* value = member_of(object, key);
  return value && value->is_string() ? &value->as_string() : nullptr;
}

bool has_error(const core::JsonValue& reply) {
  const auto* error = member_of(&reply, "error");
  return error && !error->is_null();
}

}  // namespace

std::string page_address(std::string_view text) {
  auto url = core::Url::parse(text);
  if (!url || (url->scheme() != "http" && url->scheme() != "https")) return {};
  url->clear_userinfo();
  url->clear_query();
  url->clear_fragment();
  return url->href();
}

bool match_activity_entry(const ActivityEntry& entry, std::string_view session_id,
                          std::string_view generation, std::string_view tab_id, std::uint64_t frame_id,
                          std::string_view document_id) {
  return entry.session_id == session_id && entry.generation == generation && entry.tab_id == tab_id &&
         entry.frame_id == frame_id && entry.document_id == document_id;
}

std::optional<core::JsonValue> extension_activity_record(ActivityStore& store, std::string_view session_id,
                                                         std::string_view generation,
                                                         const core::JsonValue& command,
                                                         const core::JsonValue* reply,
                                                         std::string_view phase) {
  const auto* params = member_of(&command, "params");
  const auto* tab_id = text_member(params, "tab_id");
  const auto* frame = member_of(params, "frame_id");
  if (!tab_id || !frame || !frame->is_integer() || frame->is_negative_integer()) return std::nullopt;
  const std::uint64_t frame_id = frame->as_unsigned_integer();
  const auto* method_value = text_member(&command, "method");
  const std::string method = method_value ? *method_value : std::string();

  if (method == "tabs.navigate" || method == "page.act") {
    // The page is about to change: nothing remembered of it holds any more.
    store.clear();
    auto payload = core::JsonValue::object();
    payload.set("document_id", nullptr);
    payload.set("frame_id", frame_id);
    payload.set("method", method);
    payload.set("phase", phase);
    payload.set("session_id", session_id);
    payload.set("tab_id", *tab_id);
    return payload;
  }

  const bool usable = reply && !has_error(*reply);
  const core::JsonValue* result = usable ? member_of(reply, "result") : nullptr;
  const std::string* document_id = text_member(result, "document_id");
  if (!document_id) document_id = text_member(params, "document_id");
  if (!document_id) return std::nullopt;

  auto found = std::find_if(store.entries.begin(), store.entries.end(), [&](const ActivityEntry& e) {
    return match_activity_entry(e, session_id, generation, *tab_id, frame_id, *document_id);
  });
  const ActivityEntry* known = found == store.entries.end() ? nullptr : &*found;

  ActivityEntry entry;
  entry.session_id = std::string(session_id);
  entry.generation = std::string(generation);
  entry.tab_id = *tab_id;
  entry.document_id = *document_id;
  entry.frame_id = frame_id;
  entry.method = method;
  if (const auto* url = text_member(result, "url")) {
    entry.url = page_address(*url);
  } else if (known) {
    entry.url = known->url;
  }
  if (const auto* title = text_member(result, "title")) {
    entry.title = first_scalars(*title, kMaxActivityTitle);
  } else if (known) {
    entry.title = known->title;
  }

  if (usable && (!entry.url.empty() || !entry.title.empty())) {
    // A frame keeps only its newest document.
    std::erase_if(store.entries, [&](const ActivityEntry& e) {
      return e.session_id == entry.session_id && e.generation == entry.generation &&
             e.tab_id == entry.tab_id && e.frame_id == entry.frame_id;
    });
    store.entries.push_back(entry);
    while (store.entries.size() > kMaxActivityEntries) store.entries.pop_front();
  }
  store.latest = entry;

  auto payload = core::JsonValue::object();
  payload.set("document_id", entry.document_id);
  payload.set("frame_id", entry.frame_id);
  payload.set("method", entry.method);
  payload.set("phase", phase);
  payload.set("session_id", entry.session_id);
  payload.set("tab_id", entry.tab_id);
  payload.set("title", entry.title);
  payload.set("url", entry.url);
  return payload;
}

boost::asio::awaitable<void> emit_extension_activity(ExtensionBridgeState& state,
                                                     const RelayActivityContext& context,
                                                     const core::JsonValue& command,
                                                     const core::JsonValue* reply, std::string_view phase) {
  if (!context.emit) co_return;
  auto store = co_await state.activity_store.lock();
  auto payload =
      extension_activity_record(*store, context.session_id, context.generation, command, reply, phase);
  if (payload) context.emit(kActivityEvent, *payload);
}

boost::asio::awaitable<void> emit_extension_disconnected(ExtensionBridgeState& state, BridgeEventSink emit,
                                                         std::string session_id) {
  auto store = co_await state.activity_store.lock();
  if (!store->latest || store->latest->session_id != session_id) co_return;
  store->clear();
  if (!emit) co_return;
  auto payload = core::JsonValue::object();
  payload.set("phase", "disconnected");
  payload.set("session_id", session_id);
  emit(kActivityEvent, payload);
}

}  // namespace quorval::chrome_extension
