#pragma once

// Starting programs on Windows, for the Windows backends only: one command-line rule and one way to
// hand a child exactly the handles meant for it.
//
// A child is given only the handles in `StartRequest::handles` (its standard input, output and error),
// never any other inheritable handle of ours, so that two children started at once on two threads
// never hold each other's pipes open.

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <filesystem>
#include <string>
#include <vector>

namespace quorval::core::windows {

// One argument quoted as the C runtime's argument parser (CommandLineToArgvW) reads it back.
std::wstring quote_argument(std::wstring_view arg);
// The program's path and the arguments, quoted, joined by spaces.
std::wstring command_line(const std::filesystem::path& program, const std::vector<std::wstring>& args);

// The system folder's copy of a system program ("reg.exe"): never a file of that name in the working
// folder or on PATH.
std::filesystem::path system_program(std::wstring_view file_name);

struct StartRequest {
  std::filesystem::path program;
  std::vector<std::string> args;  // UTF-8
  // Standard input, output and error of the child; null ones are left unset. Duplicated for the
  // child: the caller keeps and closes its own.
  HANDLE std_in = nullptr;
  HANDLE std_out = nullptr;
  HANDLE std_err = nullptr;
  DWORD creation_flags = 0;
  HANDLE job = nullptr;  // when set, the child is in this job before it runs a single instruction
  // The child's environment block (NUL-separated "NAME=value" entries, a second NUL at the end);
  // empty: ours.
  std::wstring environment;
  std::optional<std::filesystem::path> working_dir;
};

struct Started {
  HANDLE process = nullptr;  // owned by the caller
  DWORD pid = 0;
};

struct StartFailure {
  std::uint32_t code;   // the system's error code
  std::string message;  // its sentence
};

// Starts the child (suspended until it is in the job, when one is given).
std::expected<Started, StartFailure> start_process(const StartRequest& request);

// Waits at most `deadline` for the process to end: its exit code, or nullopt when it had not ended
// (or the wait failed).
std::optional<std::uint32_t> wait_for_exit(HANDLE process, std::chrono::milliseconds deadline);

}  // namespace quorval::core::windows
