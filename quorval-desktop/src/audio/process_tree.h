#pragma once

// The process tree as /proc shows it now, for capturing the audio of one process and its descendants.
// A process whose parent exited has been handed to another parent (init or a subreaper), so it no
// longer counts as a descendant of the process that started it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorval::audio {

// Whether a process with this id exists now (0 and ids beyond the kernel's range never do).
bool process_exists(std::uint32_t pid);

// The parent of a living process; none when it does not exist or its entry cannot be read.
std::optional<std::uint32_t> parent_of(std::uint32_t pid);

// Whether `pid` is `root` itself or one of its descendants.
bool in_process_tree(std::uint32_t pid, std::uint32_t root);

// The ids by which PulseAudio clients on this machine name it: the contents of /etc/machine-id and of
// D-Bus's copy, and the host name (the fallback when neither file can be read); those that exist.
std::vector<std::string> local_machine_ids();

}  // namespace quorval::audio
