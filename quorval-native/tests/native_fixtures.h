#pragma once

// Shared pieces of the helper's suites: the real helper in build/bin, the transport the program uses
// to reach it, and documents drawn with cairo and pango (real PDFs and pictures, no stored files).

#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/process.h"
#include "operator/platform/helper.h"

extern char** environ;

namespace quorval::native::testing {

using nlohmann::json;
namespace fs = std::filesystem;

// The helper of this build; QUORVAL_NATIVE_TEST_HELPER_DIR names another build's (the sanitizer
// build's helper under this suite, for instance).
inline fs::path helper_dir() {
  if (const char* other = std::getenv("QUORVAL_NATIVE_TEST_HELPER_DIR"); other && *other)
    return fs::path(other);
  return fs::path(QUORVAL_NATIVE_HELPER_DIR);
}
inline fs::path helper_program() {
  return helper_dir() / "quorval-native";
}
inline operator_::platform::NativeHelper real_helper(
    std::vector<std::pair<std::string, std::string>> env = {}) {
  operator_::platform::NativeHelperOptions o;
  o.helper_dir = helper_dir();
  o.env = std::move(env);
  return operator_::platform::NativeHelper(nullptr, std::move(o));
}

inline json to_json(const core::JsonValue& v) {
  return json::parse(core::write_json(v).value());
}
inline core::JsonValue from_json(const json& j) {
  return core::parse_json(j.dump()).value();
}

// One request through the program's own road to the helper.
inline std::expected<json, std::string> ask(const json& request,
                                            std::vector<std::pair<std::string, std::string>> env = {}) {
  auto helper = real_helper(std::move(env));
  auto got = helper.run_helper_request(from_json(request), helper_program(), std::chrono::seconds(20));
  if (!got) return std::unexpected(got.error());
  return to_json(*got);
}

// The helper started by hand, for what the transport never sends.
inline core::ProcessResult run_raw(core::ProcessOptions o) {
  o.program = helper_program();
  auto ran = core::run_process(o);
  EXPECT_TRUE(ran.has_value());
  return ran.value_or(core::ProcessResult{});
}

inline void draw_text(cairo_t* cr, const std::string& text, double x, double y, double width,
                      const char* font = "DejaVu Sans 14") {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* desc = pango_font_description_from_string(font);
  pango_layout_set_font_description(layout, desc);
  pango_layout_set_width(layout, static_cast<int>(width * PANGO_SCALE));
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD);
  pango_layout_set_text(layout, text.c_str(), -1);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, layout);
  pango_font_description_free(desc);
  g_object_unref(layout);
}

// A PDF with a text layer, one page per text.
inline void write_pdf(const fs::path& path, const std::vector<std::string>& pages) {
  cairo_surface_t* s = cairo_pdf_surface_create(path.c_str(), 595, 842);
  cairo_t* cr = cairo_create(s);
  for (const auto& page : pages) {
    draw_text(cr, page, 56, 56, 480);
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_finish(s);
  cairo_surface_destroy(s);
}

// White picture with black text, as a scanner would give it.
inline cairo_surface_t* text_picture(const std::string& text, int width, int height) {
  cairo_surface_t* img = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(img);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  draw_text(cr, text, 40, 40, width - 80, "DejaVu Serif 22");
  cairo_destroy(cr);
  return img;
}

inline void write_png(const fs::path& path, const std::string& text, int width = 1400, int height = 600) {
  cairo_surface_t* img = text_picture(text, width, height);
  cairo_surface_write_to_png(img, path.c_str());
  cairo_surface_destroy(img);
}

// A PDF whose pages are pictures only: no text layer at all.
inline void write_scanned_pdf(const fs::path& path, const std::string& text) {
  cairo_surface_t* img = text_picture(text, 1400, 600);
  cairo_surface_t* s = cairo_pdf_surface_create(path.c_str(), 595, 842);
  cairo_t* cr = cairo_create(s);
  cairo_scale(cr, 595.0 / 1400.0, 595.0 / 1400.0);
  cairo_set_source_surface(cr, img, 0, 0);
  cairo_paint(cr);
  cairo_show_page(cr);
  cairo_destroy(cr);
  cairo_surface_finish(s);
  cairo_surface_destroy(s);
  cairo_surface_destroy(img);
}

inline std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      cur += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!cur.empty()) {
      out.push_back(cur);
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// The share of `expected`'s words found in `seen`, each seen word used once.
inline double recognised_share(const std::string& expected, const std::string& seen) {
  std::map<std::string, int> pool;
  for (const auto& w : words(seen)) ++pool[w];
  const auto want = words(expected);
  int found = 0;
  for (const auto& w : want) {
    if (pool[w] > 0) {
      --pool[w];
      ++found;
    }
  }
  return want.empty() ? 1.0 : static_cast<double>(found) / static_cast<double>(want.size());
}

// The test window as a child: its standard input is our pipe, so it ends when we close it.
class TestWindow {
 public:
  // `args`: the window's options (test_window.c), none by default.
  explicit TestWindow(std::vector<std::string> args = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> argv{const_cast<char*>(QUORVAL_TEST_WINDOW)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, QUORVAL_TEST_WINDOW, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~TestWindow() {
    if (stdin_ >= 0) ::close(stdin_);
    if (stdout_ >= 0) ::close(stdout_);
    if (pid_ > 0) {
      // It ends on its own once its input closed; a window that does not is killed.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      int status = 0;
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= until) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  // Waits for the window's "ready" line.
  bool ready(std::chrono::milliseconds limit) { return line("ready", limit); }
  // Opens another patient's record in the window; true once the window says it has.
  bool switch_record(std::chrono::milliseconds limit) {
    if (::write(stdin_, "switch\n", 7) != 7) return false;
    return line("switched", limit);
  }
  // Takes the keyboard focus, as a window that comes to the front does; true once the server has it.
  bool take_focus(std::chrono::milliseconds limit) {
    if (::write(stdin_, "focus\n", 6) != 6) return false;
    return line("focused", limit);
  }
  // The note field's text as the window itself holds it (newlines as "\n"); empty when no answer.
  std::optional<std::string> note_text(std::chrono::milliseconds limit) {
    if (::write(stdin_, "text\n", 5) != 5) return std::nullopt;
    if (!line_after("text: ", limit)) return std::nullopt;
    const auto end = output_.find('\n');
    std::string text = output_.substr(0, end);
    output_.erase(0, end + 1);
    return text;
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  // Waits for `prefix` followed by a whole line; consumes up to the end of the prefix.
  bool line_after(const std::string& prefix, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto at = output_.find(prefix); at != std::string::npos &&
                                          output_.find('\n', at + prefix.size()) != std::string::npos) {
        output_.erase(0, at + prefix.size());
        return true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) return false;
      output_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Waits for `want` as a line of the window's output, consuming what came before it.
  bool line(const std::string& want, std::chrono::milliseconds limit) {
    std::string& seen = output_;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto at = seen.find(want + "\n"); at != std::string::npos) {
        seen.erase(0, at + want.size() + 1);
        return true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[64];
      const ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, static_cast<std::size_t>(n));
    }
  }

  std::string output_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

inline const operator_::UiNode* find_node(const operator_::Observation& o, std::string_view role,
                                          std::string_view name) {
  for (const auto& n : o.nodes) {
    if (n.role == role && n.name && *n.name == name) return &n;
  }
  return nullptr;
}

inline const operator_::UiNode* find_named_prefix(const operator_::Observation& o, std::string_view prefix) {
  for (const auto& n : o.nodes) {
    if (n.name && n.name->starts_with(prefix)) return &n;
  }
  return nullptr;
}

// A plain X window of no application over `rect` of the screen, on top of every other, for as
// long as it lives (x_pointer.cpp).
class CoverWindow {
 public:
  CoverWindow(int x, int y, int width, int height);
  ~CoverWindow();
  CoverWindow(const CoverWindow&) = delete;
  CoverWindow& operator=(const CoverWindow&) = delete;
  bool shown() const { return shown_; }

 private:
  void* display_ = nullptr;
  unsigned long window_ = 0;
  bool shown_ = false;
};

// Moves the pointer of the suite's X server (x_pointer.cpp: X11's headers stay out of the suites).
bool move_pointer(int x, int y);
// Hands the keyboard focus back to the pointer, as the suite's server has it with no window manager.
bool focus_follows_pointer();

// The keyboard as the X server has it: how many keys are down, and the whole keymap.
struct KeyboardState {
  int keys_down = 0;
  std::vector<unsigned long> keymap;
};
std::optional<KeyboardState> keyboard_state();
// Caps Lock on or off, as the user's key would set it; false when the server refused.
bool set_caps_lock(bool on);
// The modifiers locked now (Caps Lock is LockMask, 2); none when unread.
std::optional<unsigned> locked_modifiers();
// Holds the left Shift key down (a user's finger on it) until released; false when refused.
bool hold_shift(bool down);

// The identifiers the test window's record shows: the helper acts only on a record showing two.
inline const std::vector<std::string> kJaneIds{"12345", "07/03/1985"};

// Looks until the test window's field and button are on the accessibility bus (they register a
// moment after the window is drawn); false at the deadline.
inline bool wait_for_controls(const operator_::platform::NativeHelper& helper,
                              std::chrono::milliseconds limit, std::string& last_error) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto o = helper.native_observe_request("observe");
    if (o && find_node(*o, "textbox", "Patient note") && find_node(*o, "button", "Save")) return true;
    last_error = o ? "controls not listed" : o.error();
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace quorval::native::testing
