#include "app/command_args.h"

namespace quorval::app::commands {
namespace detail {

std::string wrap_argument_error(std::string_view key, std::string_view command, std::string_view text) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(text);
}

std::string missing_state_error(std::string_view field, std::string_view command) {
  return "state not managed for field `" + std::string(field) + "` on command `" + std::string(command) +
         "`. Register the state object before using this command.";
}

std::expected<const core::JsonValue*, std::string> find_argument(const CallContext& ctx,
                                                                 std::string_view key) {
  const auto* json = std::get_if<core::JsonValue>(&ctx.body);
  if (json == nullptr) {
    return std::unexpected("command " + std::string(ctx.command) + " expected a value for key " +
                           std::string(key) + " but the IPC call used a bytes payload");
  }
  return json->find(key);
}

}  // namespace detail

std::expected<ChannelArg::type, std::string> ChannelArg::take(const CallContext& ctx) const {
  auto found = detail::find_argument(ctx, key);
  if (!found) return std::unexpected(detail::wrap_argument_error(key, ctx.command, found.error()));
  if (*found == nullptr) {
    return std::unexpected(detail::wrap_argument_error(
        key, ctx.command,
        "command " + std::string(ctx.command) + " missing required key " + std::string(key)));
  }
  const core::JsonValue& v = **found;
  if (!v.is_string()) {
    return std::unexpected(detail::wrap_argument_error(
        key, ctx.command, core::json_invalid_type(v, "a channel reference").message));
  }
  auto id = shell::parse_channel_reference(v.as_string());
  if (!id) {
    return std::unexpected(detail::wrap_argument_error(
        key, ctx.command, core::json_invalid_value(v, "a channel reference").message));
  }
  return ctx.app->channel(ctx.window, *id);
}

}  // namespace quorval::app::commands
