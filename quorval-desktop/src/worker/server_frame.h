#pragma once

// The frames the service sends on the device link, and their reader. A frame is one JSON object
// tagged by "type" (or the positional form [word, fields...]); a word we do not know gives
// frame::Unknown. A ServerFrame owns all it holds and is moved to its consumer.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/json_record.h"
#include "worker/device_records.h"

namespace quorval::worker {

// The largest frame text the link reads; longer ones are dropped unread.
inline constexpr std::size_t max_frame_bytes = 65536;

struct Owner {
  std::string bot_id;
  std::string bot_name;
  friend bool operator==(const Owner&, const Owner&) = default;
};

struct AttachExtension {
  std::string session_id;
  std::optional<std::string> run_id;
  std::string ticket;
  std::string path;
  std::vector<std::string> origins;
  std::optional<std::string> task_profile;
  bool allow_navigation = false;
  std::optional<std::string> mode;
  std::optional<Owner> owner;
  friend bool operator==(const AttachExtension&, const AttachExtension&) = default;
};

struct NotifyFrame {
  std::string title;
  std::string body;
  std::optional<std::string> route;
  std::optional<std::string> bot_id;
  friend bool operator==(const NotifyFrame&, const NotifyFrame&) = default;
};

// The variants without a record of their own.
namespace frame {
struct Hb {
  friend bool operator==(const Hb&, const Hb&) = default;
};
struct TaskAvailable {
  std::vector<std::string> kinds;
  friend bool operator==(const TaskAvailable&, const TaskAvailable&) = default;
};
struct Detach {
  std::string session_id;
  friend bool operator==(const Detach&, const Detach&) = default;
};
struct Cancel {
  std::string task_id;
  friend bool operator==(const Cancel&, const Cancel&) = default;
};
struct Control {
  std::string action;
  friend bool operator==(const Control&, const Control&) = default;
};
struct Revoked {
  friend bool operator==(const Revoked&, const Revoked&) = default;
};
struct Unknown {
  friend bool operator==(const Unknown&, const Unknown&) = default;
};
}  // namespace frame

struct ServerFrame
    : std::variant<Welcome, frame::Hb, frame::TaskAvailable, AttachExtension, frame::Detach, frame::Cancel,
                   frame::Control, NotifyFrame, frame::Revoked, frame::Unknown> {
  using variant::variant;
};

inline auto describe_json(std::type_identity<Owner>) {
  using namespace core;
  return json_record<Owner>("Owner", required_field("bot_id", &Owner::bot_id),
                            required_field("bot_name", &Owner::bot_name));
}

inline auto describe_json(std::type_identity<AttachExtension>) {
  using namespace core;
  using A = AttachExtension;
  return json_record<A>("AttachExtension", required_field("session_id", &A::session_id),
                        defaulted_field("run_id", &A::run_id), required_field("ticket", &A::ticket),
                        required_field("path", &A::path), defaulted_field("origins", &A::origins),
                        defaulted_field("task_profile", &A::task_profile),
                        defaulted_field("allow_navigation", &A::allow_navigation, false),
                        defaulted_field("mode", &A::mode), defaulted_field("owner", &A::owner));
}

inline auto describe_json(std::type_identity<NotifyFrame>) {
  using namespace core;
  using N = NotifyFrame;
  return json_record<N>("NotifyFrame", required_field("title", &N::title), defaulted_field("body", &N::body),
                        defaulted_field("route", &N::route), defaulted_field("bot_id", &N::bot_id));
}

namespace frame {
inline auto describe_json(std::type_identity<Hb>) {
  return core::json_record<Hb>("Hb");
}
inline auto describe_json(std::type_identity<TaskAvailable>) {
  return core::json_record<TaskAvailable>("TaskAvailable",
                                          core::defaulted_field("kinds", &TaskAvailable::kinds));
}
inline auto describe_json(std::type_identity<Detach>) {
  return core::json_record<Detach>("Detach", core::required_field("session_id", &Detach::session_id));
}
inline auto describe_json(std::type_identity<Cancel>) {
  return core::json_record<Cancel>("Cancel", core::required_field("task_id", &Cancel::task_id));
}
inline auto describe_json(std::type_identity<Control>) {
  return core::json_record<Control>("Control", core::required_field("action", &Control::action));
}
inline auto describe_json(std::type_identity<Revoked>) {
  return core::json_record<Revoked>("Revoked");
}
inline auto describe_json(std::type_identity<Unknown>) {
  return core::json_record<Unknown>("Unknown");
}
}  // namespace frame

inline auto describe_json(std::type_identity<ServerFrame>) {
  using namespace core;
  return json_union<ServerFrame>("ServerFrame", "type", json_tag<Welcome>("welcome"),
                                 json_tag<frame::Hb>("hb"), json_tag<frame::TaskAvailable>("task_available"),
                                 json_tag<AttachExtension>("attach_extension"),
                                 json_tag<frame::Detach>("detach"), json_tag<frame::Cancel>("cancel"),
                                 json_tag<frame::Control>("control"), json_tag<NotifyFrame>("notify"),
                                 json_tag<frame::Revoked>("revoked"), json_other_tag<frame::Unknown>());
}

// Reads the text of one frame (UTF-8). No size limit of its own: callers drop texts longer than
// max_frame_bytes first. The error's text is for logs only; callers drop the frame and read on.
std::expected<ServerFrame, core::JsonError> parse_server_frame(std::string_view text);

}  // namespace quorval::worker
