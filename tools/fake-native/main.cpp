// quorval-native, the scriptable stand-in of the native helper.
//
//   quorval-native
//       Serves one request: reads standard input to its end, logs it, answers on standard output as
//       the scenario says, exits. The scenario is the JSON file named by QUORVAL_FAKE_NATIVE_SCENARIO
//       (none: every operation takes its default answer).
//   quorval-native --make-pdf OUT TEXT...   writes a small uncompressed PDF, one page per TEXT
//   quorval-native --make-png OUT TEXT      writes a 1x1 PNG whose recognised text is TEXT
//
// Scenario keys (all optional):
//   "log":      file; every request is appended byte for byte, followed by one newline
//   "pid_log":  file; every process appends its pid and a newline when it starts
//   "state":    file holding what outlives one process (call counts, the screen); default: the
//               scenario's path followed by ".state"
//   "operations": {"<operation>": ENTRY or [ENTRY, ...]}; the n-th call of an operation takes the
//               n-th entry of a list, the last one once the list is used up
//   "screen":   the window of screen mode (below)
//   "ocr_text": the text recognised in an image that carries none of its own
//
// ENTRY keys: "reply" (JSON written compactly) or "raw" (text written as it is); "pad_to" (blanks
// after the reply up to that many bytes); "flood_bytes" (that many bytes of "x" instead of a reply);
// "flood" (true: "x" without end); "delay_ms" (before answering); "hang" (true: never exit after
// answering); "exit_code"; "stray_child_ms" (a descendant in a session of its own keeps standard
// output open that long); "screen_patch" (keys merged into the screen before answering); "screen"
// (true: answer from the screen). Without an entry: observe, capture, context and act use the screen
// when the scenario has one, capabilities says yes to all three, pdf_text and ocr_file read the file.
//
// Screen keys: application, window_title, focused_role, focused_value, focused_node (id of the node
// that holds the focused value), visible_text, record_text (the record region's text; the visible
// text when absent), record_seed (the record digest is "record-" and it), nodes, ocr_blocks, scope,
// hash_seed or a fixed screenshot_hash. An act must carry the screen's scope; type and type_into check "expected_value"
// against the field, change it and move the screenshot hash; click focuses the node under the point;
// key and scroll only move the hash.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "fake_native.h"

using fake_native::json;

namespace {

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the reader went away; what is left is nobody's business
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void append_file(const std::string& path, std::string_view line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string entry(line);
  entry += '\n';
  write_all(fd, entry);  // one write: concurrent helpers never interleave inside an entry
  ::close(fd);
}

std::string read_stdin() {
  std::string in;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  return in;
}

json load_json_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return json::object();
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  json v = json::parse(text, nullptr, false);
  return v.is_discarded() || !v.is_object() ? json::object() : v;
}

// The state file under an exclusive lock for one read-modify-write.
class StateFile {
 public:
  explicit StateFile(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~StateFile() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  json read() const {
    if (fd_ < 0) return json::object();
    std::string text;
    char buf[65536];
    ::lseek(fd_, 0, SEEK_SET);
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    json v = json::parse(text, nullptr, false);
    return v.is_discarded() || !v.is_object() ? json::object() : v;
  }
  void write(const json& state) const {
    if (fd_ < 0) return;
    const std::string text = state.dump();
    if (::ftruncate(fd_, 0) != 0) return;
    ::lseek(fd_, 0, SEEK_SET);
    write_all(fd_, text);
  }

 private:
  int fd_ = -1;
};

int make_fixture(int argc, char** argv) {
  const std::string mode = argv[1];
  if (argc < 4) {
    std::cerr << "usage: quorval-native " << mode << " OUT TEXT...\n";
    return 2;
  }
  std::string bytes;
  if (mode == "--make-pdf") {
    bytes = fake_native::make_pdf(std::vector<std::string>(argv + 3, argv + argc));
  } else {
    bytes = fake_native::make_png(argv[3]);
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << bytes;
  return out ? 0 : 1;
}

json default_reply(const std::string& operation, const json& request, const json& scenario, json& state,
                   bool use_screen) {
  const bool screen_op = operation == "observe" || operation == "capture" || operation == "context";
  if ((screen_op || operation == "act") && (use_screen || scenario.contains("screen"))) {
    json& screen = state["screen"];
    return screen_op ? fake_native::screen_observation(screen) : fake_native::screen_act(screen, request);
  }
  if (operation == "capabilities") {
    return json{{"ok", true},
                {"result", {{"accessibility", true}, {"screen_capture", true}, {"document_ocr", true}}}};
  }
  if (operation == "pdf_text" || operation == "ocr_file")
    return fake_native::document_reply(request, scenario);
  return json{{"ok", false}, {"error", "Unsupported operation."}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (std::string(argv[1]) == "--make-pdf" || std::string(argv[1]) == "--make-png")) {
    return make_fixture(argc, argv);
  }
  // A reader that went away must not kill us: a flooding helper keeps going until it is killed.
  ::signal(SIGPIPE, SIG_IGN);

  const char* scenario_env = std::getenv("QUORVAL_FAKE_NATIVE_SCENARIO");
  const std::string scenario_path = scenario_env ? scenario_env : "";
  const json scenario = scenario_path.empty() ? json::object() : load_json_file(scenario_path);
  if (scenario.contains("pid_log") && scenario["pid_log"].is_string()) {
    append_file(scenario["pid_log"].get<std::string>(), std::to_string(::getpid()));
  }

  const std::string input = read_stdin();
  if (scenario.contains("log") && scenario["log"].is_string())
    append_file(scenario["log"].get<std::string>(), input);

  json request = json::parse(input, nullptr, false);
  if (request.is_discarded() || !request.is_object()) {
    std::cout << json{{"ok", false}, {"error", "Malformed request."}}.dump();
    return 0;
  }
  const std::string operation = request.contains("operation") && request["operation"].is_string()
                                    ? request["operation"].get<std::string>()
                                    : "";

  // Everything that outlives this process is settled under the state lock, before any delay.
  json entry = json::object();
  json reply;
  {
    std::string state_path = scenario_path.empty() ? "" : scenario_path + ".state";
    if (scenario.contains("state") && scenario["state"].is_string())
      state_path = scenario["state"].get<std::string>();
    StateFile file(state_path.empty() ? "/dev/null" : state_path);
    json state = state_path.empty() ? json::object() : file.read();
    if (!state.contains("screen") && scenario.contains("screen")) state["screen"] = scenario["screen"];
    if (!state["calls"].is_object()) state["calls"] = json::object();
    const std::size_t call = state["calls"].value(operation, std::size_t{0});
    state["calls"][operation] = call + 1;
    if (scenario.contains("operations") && scenario["operations"].contains(operation)) {
      const json& entries = scenario["operations"][operation];
      if (entries.is_array() && !entries.empty()) {
        entry = entries[std::min(call, entries.size() - 1)];
      } else if (entries.is_object()) {
        entry = entries;
      }
    }
    if (entry.contains("screen_patch") && entry["screen_patch"].is_object()) {
      state["screen"].merge_patch(entry["screen_patch"]);
    }
    if (!entry.contains("reply") && !entry.contains("raw") && !entry.contains("flood_bytes") &&
        !entry.contains("flood")) {
      reply = default_reply(operation, request, scenario, state, entry.value("screen", false));
    }
    if (!state_path.empty()) file.write(state);
  }

  if (entry.contains("stray_child_ms")) {
    const auto ms = entry["stray_child_ms"].get<long>();
    if (::fork() == 0) {
      ::setsid();  // out of our group, so killing the group leaves it; it still holds standard output
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      _exit(0);
    }
  }
  if (entry.contains("delay_ms"))
    std::this_thread::sleep_for(std::chrono::milliseconds(entry["delay_ms"].get<long>()));

  std::string out;
  if (entry.contains("raw") && entry["raw"].is_string()) {
    out = entry["raw"].get<std::string>();
  } else if (entry.contains("reply")) {
    out = entry["reply"].dump();
  } else if (!reply.is_null()) {
    out = reply.dump();
  }
  if (entry.contains("flood_bytes")) out.assign(entry["flood_bytes"].get<std::size_t>(), 'x');
  if (entry.contains("pad_to")) {
    const auto size = entry["pad_to"].get<std::size_t>();
    if (out.size() < size) out.append(size - out.size(), ' ');
  }
  write_all(1, out);
  if (entry.value("flood", false)) {
    const std::string chunk(65536, 'x');
    for (;;) {
      if (::write(1, chunk.data(), chunk.size()) < 0 && errno != EINTR) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }
  if (entry.value("hang", false)) {
    for (;;) ::pause();
  }
  return entry.value("exit_code", 0);
}
