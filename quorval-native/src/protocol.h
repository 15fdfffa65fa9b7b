#pragma once

// What crosses the pipe: one JSON request read from standard input to its end, one JSON reply
// {ok, result, error} written to standard output. The limits mirror the desktop program's transport,
// so a reply the program would refuse is never produced.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorval::native {

using json = nlohmann::json;

inline constexpr std::size_t kMaxRequestBytes = 256000;
inline constexpr std::size_t kMaxReplyBytes = 4194304;
// The program sends the whole request at once and then closes the pipe; a writer that stalls longer
// than this is gone.
inline constexpr std::chrono::seconds kRequestReadDeadline{10};
// Each operation answers before the program's own time-out (20 s, documents 180 s) would kill it, so
// the program gets a sentence instead of a time-out with an uncertain outcome.
inline constexpr std::chrono::seconds kScreenDeadline{16};
inline constexpr std::chrono::seconds kDocumentDeadline{165};

inline json failure(std::string_view sentence) {
  return json{{"ok", false}, {"error", std::string(sentence)}};
}
inline json success(json result) {
  return json{{"ok", true}, {"result", std::move(result)}};
}

enum class ReadEnd { complete, too_large, stalled, failed };
struct RequestText {
  ReadEnd end = ReadEnd::failed;
  std::string text;
};
// Reads `fd` to its end, at most `limit` bytes; stops early at one byte more or at the deadline.
RequestText read_request(int fd, std::size_t limit, std::chrono::milliseconds deadline);

// Writes the reply once, compact; an over-large reply is replaced by a failure sentence. Safe to call
// only once per process: the watchdog stands down once it has started.
void write_reply(const json& reply);

// Arms a watchdog: when the operation is still running at the deadline, the failure sentence is
// written as the reply and the process ends.
void arm_watchdog(std::chrono::seconds deadline, std::string_view sentence);
// When the armed watchdog fires; the far future while none is armed.
std::chrono::steady_clock::time_point watchdog_deadline();

// Caps the memory of this process at `bytes`: its address space (not where a sanitizer reserves its
// own shadow), and with `watch_resident` what it holds resident. A request that needs more is
// answered with `sentence` and the process ends: the worst a document can do is be refused.
void cap_memory(std::uint64_t bytes, std::string_view sentence, bool watch_resident);
// The resident watch alone, for a forked child (timers are not inherited): past the cap it exits
// with `status`.
void watch_memory(std::uint64_t bytes, int status);
inline constexpr std::uint64_t kMaxHelperMemory = std::uint64_t{1} << 30;

// Text cut to its first `max_chars` characters (UTF-8 sequences); sets `cut` when something went.
std::string cut_chars(std::string_view text, std::size_t max_chars, bool& cut);

}  // namespace quorval::native
