#pragma once

// Text at the Windows API's edge, for the Windows backends only: the program speaks UTF-8, the
// system's wide calls UTF-16, and a failure's words come from the system's own message table.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorval::core::windows {

// nullopt when `text` is not valid UTF-8 (nothing is replaced: a name that would change is refused).
std::optional<std::wstring> to_wide(std::string_view text);
// nullopt when `text` is not valid UTF-16.
std::optional<std::string> to_utf8(std::wstring_view text);

// A path from UTF-8 text (std::filesystem would read a narrow string in the ANSI code page); nullopt
// when the text is not valid UTF-8.
std::optional<std::filesystem::path> path_from_utf8(std::string_view text);

// The system's sentence for an error code, without its trailing line break, followed by the code:
// "Element not found. (error 1168)"; "error 1168" alone when the system has no text for it.
std::string error_text(std::uint32_t code);

}  // namespace quorval::core::windows
