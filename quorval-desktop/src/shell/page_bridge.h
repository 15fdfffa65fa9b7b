#pragma once

// The page side of a web-view shell: the runtime object injected into every page of the program
// (`window.__QUORVAL_INTERNALS__`), the messages a page posts to the program over the web view's
// script-message channel, and the scripts that carry the program's answers, events and channel
// messages back. Plain functions, no state; the GTK shell uses them, tests read them.
//
// Page to program: one JSON text per call, {"kind":"invoke","id":n,"command":name,"args":{…}}, or
// with "raw": base64 in place of "args" for a byte body.
// Program to page: one JSON line per message on the page's message stream (the never-ending body of
// the runtime's request to `stream_address`), or `window.__QUORVAL_RECEIVE__(m)` (delivery_script)
// while no stream is open, with m one of
//   {"kind":"reply","id":n,"ok":bool,"value":json}
//   {"kind":"event","event":name,"payload":json[,"windowLabel":source]}
//   {"kind":"channel","id":n,"message":json}
// The page acknowledges what it took from the stream: {"kind":"ack","consumed":bytes since it opened}.

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "shell/app.h"

namespace quorval::shell {

// The name of the script-message handler the runtime posts to.
inline constexpr std::string_view kScriptMessageHandler = "quorval";

// The runtime object's source for a page in the window labelled `window_label`; run before any
// page script. `service_json`, a compact JSON object, becomes the object's frozen `service` field
// (the addresses the page talks to; see config::page_service_json); empty gives none. A listener of
// one of `replayed_events` asks the program for the event's last payload ("plugin:event|listen",
// answered from LatestEvents) and gets it unless a newer event reached it first.
// `stream_address`, when given, is where the runtime opens its message stream.
std::string page_runtime_script(std::string_view window_label, std::string_view service_json = {},
                                const std::vector<std::string>& replayed_events = {},
                                std::string_view stream_address = {});

// The last payload of each replayed event broadcast to the pages, for a page that subscribes later.
// Thread-safe.
class LatestEvents {
 public:
  static constexpr std::size_t kMaxReplayedPayload = 64 * 1024;
  explicit LatestEvents(std::vector<std::string> names = {});
  bool kept(std::string_view event) const;
  // A broadcast of `event` (ignored unless it is one of the names) from `source`, a window label.
  void note(std::string_view event, std::string_view payload_json, std::optional<std::string_view> source);
  // {"payload":…[,"windowLabel":…]} of the last one, or "null" when none was kept.
  std::string last_json(std::string_view event) const;

 private:
  const std::vector<std::string> names_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> last_;  // guarded by mutex_
};

struct PageCall {
  std::uint64_t id = 0;
  std::string command;
  InvokeBody body;
};

// One message of a page. An error names what is wrong with it (the call cannot be answered when its
// id is unreadable; `id` then stays 0).
std::expected<PageCall, std::string> parse_page_call(std::string_view message,
                                                     std::uint64_t* id_seen = nullptr);

// The messages to a page, each one compact JSON text with no line break. `*_json` arguments are
// compact JSON texts.
std::string reply_message(std::uint64_t id, bool ok, std::string_view value_json);
std::string event_message(std::string_view event, std::string_view payload_json,
                          std::optional<std::string_view> source_label);
std::string channel_message(std::uint32_t id, std::string_view message_json);
// The script that delivers `message` to a page without its stream. With `stream_index`, the message
// is the one at that place on the stream, which was given up: the runtime reads the stream no
// further and skips the message if it already took it from there.
std::string delivery_script(std::string_view message, std::optional<std::uint64_t> stream_index = {});

// The count in the runtime's acknowledgement of its stream, {"kind":"ack","consumed":n}, or none when
// `message` is no acknowledgement.
std::optional<std::uint64_t> stream_acknowledgement(std::string_view message);

// The key under which the permission authority knows a shell command the page calls by another
// name, and the call's arguments in the form the authority's address checks read.
std::string acl_command_key(std::string_view command);
nlohmann::json acl_check_args(std::string_view command, const nlohmann::json& args);

}  // namespace quorval::shell
