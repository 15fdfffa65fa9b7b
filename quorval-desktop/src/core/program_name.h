#pragma once

// A program's file name on this platform: the name as given on Linux, with ".exe" on Windows
// (program_name_posix.cpp, program_name_win32.cpp). One rule for every program the desktop program
// looks for beside itself (the browser host, the native helper).

#include <string>
#include <string_view>

namespace quorval::core {

std::string program_file_name(std::string_view stem);

}  // namespace quorval::core
