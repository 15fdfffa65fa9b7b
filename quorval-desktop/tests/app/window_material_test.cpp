// Window material: the outcome by Windows build through a scripted window system, decided once by
// the first call; on Linux "none" with one log line.

#include <gtest/gtest.h>

#include <mutex>

#include "app/window_material.h"
#include "core/logging.h"
#include "core/logging_capture.h"

namespace quorval::testing {
namespace {

class FakeWindow final : public shell::Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  std::expected<void, std::string> show() override { return {}; }
  std::expected<void, std::string> hide() override { return {}; }
  std::expected<void, std::string> unminimize() override { return {}; }
  std::expected<void, std::string> set_focus() override { return {}; }
  std::expected<bool, std::string> is_visible() override { return true; }
  std::expected<void, std::string> emit(std::string_view, const core::JsonValue&) override { return {}; }

 private:
  std::string label_;
};

// A Windows of a chosen build whose windows' handles are numbered by label.
class ScriptedWindows final : public app::window_material::WindowSystem {
 public:
  explicit ScriptedWindows(std::optional<std::uint32_t> build, bool handles = true)
      : build_(build), handles_(handles) {}
  std::expected<app::window_material::NativeWindow, std::string> native_window(shell::Window& w) override {
    if (!handles_) return std::unexpected("no native handle");
    return app::window_material::NativeWindow{w.label() == "main" ? 1u : 2u};
  }
  std::optional<std::uint32_t> windows_build() override { return build_; }
  void set_window_attribute(app::window_material::NativeWindow w, std::uint32_t attribute,
                            std::uint32_t value) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({w.handle, attribute, value});
  }
  struct Call {
    std::uintptr_t window;
    std::uint32_t attribute;
    std::uint32_t value;
    friend bool operator==(const Call&, const Call&) = default;
  };
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::optional<std::uint32_t> build_;
  bool handles_;
  std::mutex mutex_;
  std::vector<Call> calls_;
};

using Call = ScriptedWindows::Call;

struct BuildCase {
  std::uint32_t build;
  std::string answer;
  std::vector<Call> calls;
};

TEST(WindowMaterial, TheWindowsBuildDecidesTheBackdropAttribute) {
  const std::vector<BuildCase> cases = {
      {19045, "\"none\"", {{1, 20, 1}}},
      {21999, "\"none\"", {{1, 20, 1}}},
      {22000, "\"mica\"", {{1, 20, 1}, {1, 1029, 1}}},
      {22522, "\"mica\"", {{1, 20, 1}, {1, 1029, 1}}},
      {22523, "\"mica\"", {{1, 20, 1}, {1, 38, 2}}},
      {26100, "\"mica\"", {{1, 20, 1}, {1, 38, 2}}},
  };
  for (const auto& c : cases) {
    auto system = std::make_shared<ScriptedWindows>(c.build);
    app::window_material::WindowMaterialState state(system);
    auto answer = app::window_material::window_material(std::make_shared<FakeWindow>("main"), state);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->json, c.answer) << c.build;
    EXPECT_EQ(system->calls(), c.calls) << c.build;
  }
}

TEST(WindowMaterial, TheFirstCallDecidesForEveryLaterWindow) {
  auto system = std::make_shared<ScriptedWindows>(22621);
  app::window_material::WindowMaterialState state(system);
  EXPECT_EQ(app::window_material::window_material(std::make_shared<FakeWindow>("main"), state)->json,
            "\"mica\"");
  EXPECT_EQ(app::window_material::window_material(std::make_shared<FakeWindow>("scribe-widget"), state)->json,
            "\"mica\"");
  for (const auto& call : system->calls()) EXPECT_EQ(call.window, 1u);  // the widget was left alone
  EXPECT_EQ(system->calls().size(), 2u);
}

// The material's log at debug level for one test; the program's own level (Info) drops those lines.
struct DebugLevel {
  std::shared_ptr<spdlog::logger> logger = core::logger("quorval_desktop_lib::window_material");
  spdlog::level::level_enum before = logger->level();
  DebugLevel() { logger->set_level(spdlog::level::debug); }
  ~DebugLevel() { logger->set_level(before); }
};

TEST(WindowMaterial, OnLinuxAnswersNoneAndLogsItOnceAtDebugLevel) {
  {
    core::LogCapture log("quorval_desktop_lib::window_material");
    app::window_material::WindowMaterialState state;
    (void)app::window_material::window_material(std::make_shared<FakeWindow>("main"), state);
    EXPECT_TRUE(log.lines().empty()) << "expected on Linux: no line in the everyday log";
  }
  core::LogCapture log("quorval_desktop_lib::window_material");
  DebugLevel debug;
  app::window_material::WindowMaterialState state;  // the platform's window system
  for (int i = 0; i < 3; ++i) {
    auto answer = app::window_material::window_material(std::make_shared<FakeWindow>("main"), state);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->json, "\"none\"");
  }
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  // Expected on Linux: not worth a line in the everyday log.
  EXPECT_EQ(lines[0].level, spdlog::level::debug);
  EXPECT_EQ(lines[0].message,
            "window material: Mica unavailable, using the opaque shell — not a Windows window");
}

TEST(WindowMaterial, AWindowWithoutANativeHandleGetsNone) {
  core::LogCapture log("quorval_desktop_lib::window_material");
  DebugLevel debug;
  auto system = std::make_shared<ScriptedWindows>(26100, false);
  app::window_material::WindowMaterialState state(system);
  EXPECT_EQ(app::window_material::window_material(std::make_shared<FakeWindow>("main"), state)->json,
            "\"none\"");
  EXPECT_TRUE(system->calls().empty());
  EXPECT_TRUE(log.contains("— no native handle"));
  app::window_material::WindowMaterialState without_window(std::make_shared<ScriptedWindows>(26100));
  EXPECT_EQ(app::window_material::window_material(nullptr, without_window)->json, "\"none\"");
}

}  // namespace
}  // namespace quorval::testing
