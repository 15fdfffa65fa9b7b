#pragma once

// Taking a command's parameters from a call: injected state objects, the application handle, the
// calling window, and named arguments read from the call's JSON object. Each parameter is a small
// descriptor with `take` (the value, or the error text the call is answered with) and `pass` (how
// the body receives it).

#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/json_record.h"
#include "shell/app.h"

namespace quorval::app::commands {

struct CallContext {
  std::string_view command;
  const shell::InvokeBody& body;
  const shell::AppHandle& app;
  const shell::WindowHandle& window;
};

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

std::string wrap_argument_error(std::string_view key, std::string_view command, std::string_view text);
std::string missing_state_error(std::string_view field, std::string_view command);

// The value under `key`, none when the key is absent; an error for a raw byte body.
std::expected<const core::JsonValue*, std::string> find_argument(const CallContext& ctx,
                                                                 std::string_view key);

}  // namespace detail

// A state object looked up by type; `field` names the body's parameter in the refusal.
template <class T>
struct State {
  std::string_view field;
  using type = std::shared_ptr<T>;
  std::expected<type, std::string> take(const CallContext& ctx) const {
    auto s = ctx.app->template try_state<T>();
    if (!s) return std::unexpected(detail::missing_state_error(field, ctx.command));
    return s;
  }
  static T& pass(type& v) { return *v; }
};

struct AppParam {
  using type = shell::AppHandle;
  std::expected<type, std::string> take(const CallContext& ctx) const { return ctx.app; }
  static type pass(type& v) { return v; }
};

struct WindowParam {
  using type = shell::WindowHandle;
  std::expected<type, std::string> take(const CallContext& ctx) const {
    if (!ctx.window)
      return std::unexpected("the calling window of command " + std::string(ctx.command) + " is gone");
    return ctx.window;
  }
  static type pass(type& v) { return v; }
};

// A named argument of JSON type T (as core::JsonCodec reads it). std::optional<T> arguments may be
// absent or null; every other kind requires the key (a JSON value argument accepts null).
template <class T>
struct Arg {
  std::string_view key;
  using type = T;
  std::expected<type, std::string> take(const CallContext& ctx) const {
    auto found = detail::find_argument(ctx, key);
    if (!found) return std::unexpected(detail::wrap_argument_error(key, ctx.command, found.error()));
    if (*found == nullptr) {
      if constexpr (detail::is_optional<T>::value) {
        return T{};
      } else {
        return std::unexpected(detail::wrap_argument_error(
            key, ctx.command,
            "command " + std::string(ctx.command) + " missing required key " + std::string(key)));
      }
    }
    auto read = core::JsonCodec<T>::read(**found);
    if (!read) return std::unexpected(detail::wrap_argument_error(key, ctx.command, read.error().message));
    return std::move(*read);
  }
  static type&& pass(type& v) { return std::move(v); }
};

// A channel the page opened: "__CHANNEL__:" and its decimal id.
struct ChannelArg {
  std::string_view key;
  using type = std::shared_ptr<shell::Channel>;
  std::expected<type, std::string> take(const CallContext& ctx) const;
  static type pass(type& v) { return std::move(v); }
};

}  // namespace quorval::app::commands
