#pragma once

// The command dispatcher: every call of the web interface (other than the shell's own plug-ins)
// enters here by name. A command either answers at once on the main thread, runs as a task on the
// asynchronous runtime, or runs on the blocking pool (its body blocks: the credential store, SQLite,
// the sound server), and answers when its body ends. Nothing that blocks runs on the main thread.
//
// The table (command_dispatcher.cpp) names each command's run mode, its parameters in the order they
// are taken and its body; a body lives in its area's files (declared in the area's *_commands.h or
// area header), so an area replaces its answer without touching the table.

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/command_result.h"
#include "shell/app.h"

namespace quorval::app {

// Routes one call. True when the name is in the table, after having answered the call (at-once
// commands) or started its task (task commands); false, without answering, when it is not.
bool dispatch_command(const shell::AppHandle& app, shell::Invoke call);

namespace commands {

enum class RunMode { at_once, task, blocking };

struct CommandInfo {
  std::string_view name;
  RunMode mode;
};

// The table's names and run modes, in table order.
std::span<const CommandInfo> command_infos();

// What a call is answered when its body throws, and when its task ends (is destroyed) before the
// body answered: the page's call never waits for ever.
std::string failed_sentence(std::string_view command);
std::string unanswered_sentence(std::string_view command);

// Answers `reply` exactly once with what `body` gives: its result or error, the failed sentence when
// it throws.
void answer_at_once(std::string_view command, shell::InvokeReply& reply,
                    const std::function<core::CommandResult()>& body);
// The same for a task: awaits `body`; a task destroyed before `body` ended answers the unanswered
// sentence.
boost::asio::awaitable<void> answer_task(std::string command, std::shared_ptr<shell::InvokeReply> reply,
                                         boost::asio::awaitable<core::CommandResult> body);

}  // namespace commands
}  // namespace quorval::app
