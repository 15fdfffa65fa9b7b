#include "shell/page_bridge.h"

#include <algorithm>
#include <charconv>
#include <quorval/lone_surrogate.hpp>

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/json_reader.h"
#include "core/json_writer.h"

namespace quorval::shell {
namespace {

// The runtime keeps its tables in a closure; only the delivery function is reachable from the
// window, and it cannot be replaced by a page script.
constexpr std::string_view kRuntimeHead = R"JS((() => {
  "use strict";
  if (window.__QUORVAL_INTERNALS__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorval;
  if (!handler) return;
  const windowLabel = )JS";

// Program to page: once the runtime has opened its message stream (a request to the program's own
// scheme whose body never ends), every message comes as one JSON line on it; until then, and if the
// stream is ever refused, the program runs `__QUORVAL_RECEIVE__(m)` in the page instead. The stream
// spares the window process a script context per message.
constexpr std::string_view kRuntimeStream = R"JS(
  // The program sends no more than a window past what the runtime says it took, since the engine
  // reads the stream whether or not this script runs. When the program gives the stream up it sends
  // by script, from its place on the stream, every message the runtime may not have taken.
  if (streamAddress) {
    const open = window.fetch.bind(window);
    const decoder = new TextDecoder();
    open(streamAddress, { cache: "no-store" }).then((response) => {
      if (!response.ok || !response.body) return;
      const reader = response.body.getReader();
      streamReader = reader;
      let held = "";
      let consumed = 0;
      const pump = () =>
        reader.read().then(({ done, value }) => {
          if (done || streamEnded) return;
          consumed += value.byteLength;
          held += decoder.decode(value, { stream: true });
          const lines = held.split("\n");
          held = lines.pop();
          for (const line of lines) {
            if (streamEnded) return;
            streamTaken += 1;
            if (!line) continue;
            let m;
            try {
              m = JSON.parse(line);
            } catch (e) {
              report(e);
              continue;
            }
            receive(m);
          }
          if (streamEnded) return;
          handler.postMessage('{"kind":"ack","consumed":' + consumed + "}");
          return pump();
        });
      return pump();
    }).catch(report);
  }
)JS";

constexpr std::string_view kRuntimeBody = R"JS(;
  const pending = new Map();
  const channels = new Map();
  let streamReader = null;
  let streamTaken = 0;  // messages taken from the stream
  let streamEnded = false;
  const listeners = new Map();
  let nextCall = 1;
  let nextChannel = 1;
  let nextListener = 1;
  const toBase64 = (view) => {
    const bytes = new Uint8Array(view.buffer || view, view.byteOffset || 0, view.byteLength);
    let text = "";
    for (let i = 0; i < bytes.length; i += 32768) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 32768));
    return btoa(text);
  };
  const invoke = (command, args) =>
    new Promise((resolve, reject) => {
      const id = nextCall++;
      const message = { kind: "invoke", id, command: String(command) };
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) message.raw = toBase64(args);
      else message.args = args === undefined || args === null ? {} : args;
      let text;
      try {
        text = JSON.stringify(message);
      } catch (e) {
        reject(String(e && e.message ? e.message : e));
        return;
      }
      pending.set(id, { resolve, reject });
      try {
        handler.postMessage(text);
      } catch (e) {
        pending.delete(id);
        reject(String(e && e.message ? e.message : e));
      }
    });
  const report = (e) => {
    if (window.console) console.error(e);
  };
  const hear = (listener, m) => {
    if (listener.target !== undefined && listener.target !== m.windowLabel) return;
    listener.heard = true;
    const event = { event: listener.event, payload: m.payload };
    if (m.windowLabel !== undefined) event.windowLabel = m.windowLabel;
    try {
      listener.handler(event);
    } catch (e) {
      report(e);
    }
  };
  const receive = (m) => {
    if (!m || typeof m !== "object") return;
    if (m.kind === "reply") {
      const call = pending.get(m.id);
      if (!call) return;
      pending.delete(m.id);
      if (m.ok) call.resolve(m.value);
      else call.reject(m.value);
    } else if (m.kind === "channel") {
      const onMessage = channels.get(m.id);
      if (!onMessage) return;
      try {
        onMessage(m.message);
      } catch (e) {
        report(e);
      }
    } else if (m.kind === "event") {
      for (const listener of Array.from(listeners.values())) {
        if (listener.event !== m.event) continue;
        hear(listener, m);
      }
    }
  };
  const runtime = Object.freeze({
    invoke,
    listen(event, handler, target) {
      const id = nextListener++;
      const listener = { event: String(event), handler, target: target === undefined || target === null ? undefined : String(target), heard: false };
      listeners.set(id, listener);
      // A state event: the program keeps its last value, which a page made after it was sent gets
      // unless a newer one reached the listener first.
      if (replayed.includes(listener.event)) {
        invoke("plugin:event|listen", { event: listener.event }).then((m) => {
          if (m && typeof m === "object" && !listener.heard && listeners.get(id) === listener) hear(listener, m);
        }, () => undefined);
      }
      return Promise.resolve(id);
    },
    unlisten(event, id) {
      const listener = listeners.get(id);
      if (listener && listener.event === String(event)) listeners.delete(id);
      return Promise.resolve();
    },
    createChannel(onMessage) {
      const id = nextChannel++;
      channels.set(id, onMessage);
      return id;
    },
    closeChannel(id) {
      channels.delete(id);
    },
    windowLabel,
    service: service === undefined ? undefined : Object.freeze(service),
  });
  const fixed = { writable: false, configurable: false, enumerable: false };
  const receiveByScript = (m, streamIndex) => {
    if (streamIndex !== undefined) {
      if (!streamEnded) {
        streamEnded = true;
        if (streamReader) streamReader.cancel().catch(() => undefined);
      }
      if (streamIndex < streamTaken) return;
    }
    receive(m);
  };
  Object.defineProperty(window, "__QUORVAL_RECEIVE__", { value: receiveByScript, ...fixed });
  Object.defineProperty(window, "__QUORVAL_INTERNALS__", { value: runtime, ...fixed });
  Object.defineProperty(window, "__QUORVAL_DESKTOP__", { value: true, ...fixed });
)JS";

constexpr std::string_view kRuntimeTail = "})();\n";

std::string json_string(std::string_view text) {
  auto written = core::write_json(core::JsonValue(text));
  return written ? std::move(*written) : std::string("\"\"");
}

}  // namespace

std::string delivery_script(std::string_view message, std::optional<std::uint64_t> stream_index) {
  std::string index = stream_index ? ", " + std::to_string(*stream_index) : std::string();
  return "window.__QUORVAL_RECEIVE__ && window.__QUORVAL_RECEIVE__(" + std::string(message) + index + ");";
}

std::optional<std::uint64_t> stream_acknowledgement(std::string_view message) {
  constexpr std::string_view kHead = R"({"kind":"ack","consumed":)";
  if (!message.starts_with(kHead)) return std::nullopt;
  message.remove_prefix(kHead.size());
  std::uint64_t consumed = 0;
  const auto [end, error] = std::from_chars(message.data(), message.data() + message.size(), consumed);
  if (error != std::errc{} || end == message.data() ||
      std::string_view(end, message.data() + message.size()) != "}")
    return std::nullopt;
  return consumed;
}

std::string page_runtime_script(std::string_view window_label, std::string_view service_json,
                                const std::vector<std::string>& replayed_events,
                                std::string_view stream_address) {
  std::string s(kRuntimeHead);
  s += json_string(window_label);
  core::JsonValue names = core::JsonValue::array();
  for (const auto& name : replayed_events) names.push_back(core::JsonValue(name));
  auto written_names = core::write_json(names);
  s += ";\n  const replayed = " + (written_names ? *written_names : std::string("[]"));
  // A JSON object is a valid script expression; it is re-written through the parser rather than
  // pasted, so nothing but JSON reaches the page.
  std::string service = "undefined";
  if (!service_json.empty()) {
    if (auto parsed = core::parse_json(service_json); parsed && parsed->is_object()) {
      if (auto written = core::write_json(*parsed)) service = std::move(*written);
    }
  }
  s += ";\n  const service = " + service;
  s += ";\n  const streamAddress = " +
       (stream_address.empty() ? std::string("\"\"") : json_string(stream_address));
  s += kRuntimeBody;
  s += kRuntimeStream;
  s += kRuntimeTail;
  return s;
}

namespace {

// The id at the head of a call as the page's runtime writes it ({"kind":"invoke","id":n,…}): read
// from the first bytes alone, so a call that no reader can parse further on (bytes that are no
// UTF-8, a number out of range) is still answered. None when the head is not that.
std::uint64_t scanned_call_id(std::string_view message) {
  constexpr std::string_view kHead = R"({"kind":"invoke","id":)";
  if (!message.starts_with(kHead)) return 0;
  message.remove_prefix(kHead.size());
  std::uint64_t id = 0;
  const auto [end, error] = std::from_chars(message.data(), message.data() + message.size(), id);
  if (error != std::errc{} || end == message.data() || message.front() == '0') return 0;
  // The number must be whole: a text cut inside it would give another id.
  if (end == message.data() + message.size() || (*end != ',' && *end != '}')) return 0;
  return id;
}

// The id of a call the strict reader refused, read by the lenient one, else by a scan of its head,
// so that the refusal reaches the page's waiting call. None when neither finds one.
std::uint64_t lenient_call_id(std::string_view message) {
  auto loose = nlohmann::json::parse(message, nullptr, false);
  if (loose.is_discarded() || !loose.is_object()) return scanned_call_id(message);
  auto kind = loose.find("kind");
  if (kind == loose.end() || !kind->is_string() || kind->get<std::string>() != "invoke") return 0;
  auto id = loose.find("id");
  if (id == loose.end() || !id->is_number_unsigned()) return 0;
  return id->get<std::uint64_t>();
}

}  // namespace

std::expected<PageCall, std::string> parse_page_call(std::string_view message, std::uint64_t* id_seen) {
  // The page's JSON.stringify writes a lone surrogate escape for a string cut inside an emoji; it is
  // read as U+FFFD, the rule the bridge and the host share, never a refusal.
  std::string text(message);
  lone_surrogate::replace_lone_escapes(text);
  auto parsed = core::parse_json(text);
  if (!parsed) {
    if (id_seen != nullptr) *id_seen = lenient_call_id(message);
    return std::unexpected("unreadable call: " + parsed.error().message);
  }
  const auto* kind = parsed->find("kind");
  if (kind == nullptr || !kind->is_string() || kind->as_string() != "invoke")
    return std::unexpected("the message is no call");
  const auto* id = parsed->find("id");
  if (id == nullptr || !id->is_integer() || id->is_negative_integer() || id->as_unsigned_integer() == 0)
    return std::unexpected("the call has no id");
  PageCall call;
  call.id = id->as_unsigned_integer();
  if (id_seen != nullptr) *id_seen = call.id;
  const auto* command = parsed->find("command");
  if (command == nullptr || !command->is_string()) return std::unexpected("the call names no command");
  call.command = command->as_string();
  if (const auto* raw = parsed->find("raw")) {
    if (!raw->is_string()) return std::unexpected("the call's byte body is no text");
    auto bytes = core::base64_decode(raw->as_string());
    if (!bytes) return std::unexpected("the call's byte body is not base64");
    call.body = RawBody{std::string(bytes->begin(), bytes->end())};
    return call;
  }
  const auto* args = parsed->find("args");
  if (args == nullptr || args->is_null()) {
    call.body = core::JsonValue::object();
  } else {
    call.body = *args;
  }
  return call;
}

std::string reply_message(std::uint64_t id, bool ok, std::string_view value_json) {
  std::string m = "{\"kind\":\"reply\",\"id\":" + std::to_string(id) + ",\"ok\":" + (ok ? "true" : "false") +
                  ",\"value\":" + std::string(value_json.empty() ? "null" : value_json) + "}";
  return m;
}

std::string event_message(std::string_view event, std::string_view payload_json,
                          std::optional<std::string_view> source_label) {
  std::string m = "{\"kind\":\"event\",\"event\":" + json_string(event) +
                  ",\"payload\":" + std::string(payload_json.empty() ? "null" : payload_json);
  if (source_label) m += ",\"windowLabel\":" + json_string(*source_label);
  m += "}";
  return m;
}

std::string channel_message(std::uint32_t id, std::string_view message_json) {
  std::string m = "{\"kind\":\"channel\",\"id\":" + std::to_string(id) +
                  ",\"message\":" + std::string(message_json.empty() ? "null" : message_json) + "}";
  return m;
}

LatestEvents::LatestEvents(std::vector<std::string> names) : names_(std::move(names)) {}

bool LatestEvents::kept(std::string_view event) const {
  return std::ranges::find(names_, event) != names_.end();
}

void LatestEvents::note(std::string_view event, std::string_view payload_json,
                        std::optional<std::string_view> source) {
  if (!kept(event)) return;
  std::lock_guard lock(mutex_);
  // A payload too large to keep is not replaced by an older one: the state is then unknown.
  if (payload_json.size() > kMaxReplayedPayload) {
    last_.erase(std::string(event));
    return;
  }
  std::string m = "{\"payload\":" + std::string(payload_json.empty() ? "null" : payload_json);
  if (source) m += ",\"windowLabel\":" + json_string(*source);
  m += "}";
  last_[std::string(event)] = std::move(m);
}

std::string LatestEvents::last_json(std::string_view event) const {
  std::lock_guard lock(mutex_);
  auto it = last_.find(event);
  return it == last_.end() ? std::string("null") : it->second;
}

std::string acl_command_key(std::string_view command) {
  // The page names a few shell services by what they do; the authority grants them under the
  // commands they are built on.
  static constexpr std::pair<std::string_view, std::string_view> aliases[] = {
      {"plugin:credentials|delete", "plugin:store|delete"},
      {"plugin:credentials|get", "plugin:store|get"},
      {"plugin:credentials|set", "plugin:store|set"},
      {"plugin:window|labels", "plugin:window|get_all_windows"},
      {"plugin:window|set_zoom", "plugin:webview|set_webview_zoom"},
      {"plugin:window|state", "plugin:window|is_maximized"},
  };
  for (const auto& [from, to] : aliases) {
    if (command == from) return std::string(to);
  }
  return std::string(command);
}

nlohmann::json acl_check_args(std::string_view command, const nlohmann::json& args) {
  // The page sends the request as {request: {url…}}; the scope check reads clientConfig.url.
  if (command == "plugin:http|fetch" && args.is_object() && args.contains("request") &&
      args["request"].is_object() && args["request"].contains("url")) {
    nlohmann::json shaped = args;
    shaped["clientConfig"] = nlohmann::json::object({{"url", args["request"]["url"]}});
    return shaped;
  }
  return args;
}

}  // namespace quorval::shell
