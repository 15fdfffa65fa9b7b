#pragma once

// Body of the export command: saves a file the web interface produced where the user chooses.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "command_result.h"
#include "shell/app.h"

namespace quorval::export_file {

boost::asio::awaitable<CommandResult> save_export_file(shell::AppHandle app, std::string file_name,
                                                       std::string contents_base64);

}  // namespace quorval::export_file
