// Observation and input against a real GTK window on the suite's private X server and accessibility
// bus, through the program's own transport (scope, expected values and all).

#include <gtest/gtest.h>
#include <thread>

#include "native_fixtures.h"

namespace quorval::native::testing {
namespace {

using namespace std::chrono_literals;
using operator_::ClickAction;
using operator_::Observation;
using operator_::TypeAction;
using operator_::TypeIntoAction;
using operator_::UiNode;

class Desktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    window_ = new TestWindow();
    ASSERT_TRUE(window_->started());
    ASSERT_TRUE(window_->ready(15s));
  }
  static void TearDownTestSuite() {
    delete window_;
    window_ = nullptr;
  }
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(wait_for_controls(helper, 15s, error)) << error;
  }
  Observation observe() {
    auto o = helper.native_observe_request("observe");
    EXPECT_TRUE(o.has_value()) << (o ? "" : o.error());
    return o.value_or(Observation{});
  }
  static double cx(const UiNode& n) { return n.bounds->x + n.bounds->width / 2; }
  static double cy(const UiNode& n) { return n.bounds->y + n.bounds->height / 2; }

  operator_::platform::NativeHelper helper = real_helper();
  static TestWindow* window_;
};
TestWindow* Desktop::window_ = nullptr;

TEST_F(Desktop, ObserveListsTheLabelledFieldAndTheButtonWithBounds) {
  const Observation o = observe();
  EXPECT_EQ(o.context.application, "quorval-test-window");
  EXPECT_EQ(o.context.window_title, "Quorval Test Window");
  const UiNode* field = find_node(o, "textbox", "Patient note");
  const UiNode* button = find_node(o, "button", "Save");
  ASSERT_TRUE(field && button);
  ASSERT_TRUE(field->bounds && button->bounds);
  EXPECT_GT(field->bounds->width, 50);
  EXPECT_GT(button->bounds->height, 10);
  EXPECT_TRUE(field->editable && field->visible && field->enabled);
  EXPECT_TRUE(field->value.has_value());
  EXPECT_TRUE(button->visible && !button->editable);
  EXPECT_NE(std::find(button->actions.begin(), button->actions.end(), "click"), button->actions.end());
  // The field lies above the button, both inside the window.
  EXPECT_LT(field->bounds->y + field->bounds->height, button->bounds->y + 1);
  ASSERT_TRUE(field->parent_id.has_value());
  EXPECT_NE(o.context.visible_text.find("Nothing saved"), std::string::npos);
  EXPECT_EQ(o.screenshot_hash.size(), 64u);
  EXPECT_EQ(o.screenshot_hash.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Nothing changed: the same hash, and the same scope.
  const Observation again = observe();
  EXPECT_EQ(again.screenshot_hash, o.screenshot_hash);
  EXPECT_EQ(again.scope, o.scope);
}

TEST_F(Desktop, ActTypesIntoTheFieldAndClicksTheButton) {
  Observation before = observe();
  const UiNode* field = find_node(before, "textbox", "Patient note");
  ASSERT_TRUE(field && field->value);
  const std::string start = *field->value;
  auto typed = helper.send_native_action(
      TypeIntoAction{.x = cx(*field), .y = cy(*field), .value = "BP 120/80, pulse 72", .replace = true});
  ASSERT_TRUE(typed.has_value()) << typed.error();

  Observation after_type = observe();
  field = find_node(after_type, "textbox", "Patient note");
  ASSERT_TRUE(field);
  EXPECT_EQ(field->value, "BP 120/80, pulse 72");
  EXPECT_NE(after_type.screenshot_hash, before.screenshot_hash);
  EXPECT_EQ(after_type.context.focused_role, "textbox");
  EXPECT_EQ(after_type.context.focused_value, "BP 120/80, pulse 72");

  // A plain type appends at the focused field, checked against the value seen.
  ASSERT_TRUE(helper.native_write_text(" ok").has_value());
  Observation after_append = observe();
  EXPECT_EQ(after_append.context.focused_value, "BP 120/80, pulse 72 ok");

  const UiNode* button = find_node(after_append, "button", "Save");
  ASSERT_TRUE(button);
  auto clicked = helper.send_native_action(ClickAction{.x = cx(*button), .y = cy(*button), .count = 1});
  ASSERT_TRUE(clicked.has_value()) << clicked.error();
  Observation after_click = observe();
  const UiNode* status = find_named_prefix(after_click, "Saved: ");
  ASSERT_TRUE(status);
  EXPECT_EQ(*status->name, "Saved: BP 120/80, pulse 72 ok");
  EXPECT_NE(after_click.screenshot_hash, after_append.screenshot_hash);
}

TEST_F(Desktop, InputIsRefusedWhenWhatWasSeenNoLongerHolds) {
  Observation o = observe();
  const UiNode* field = find_node(o, "textbox", "Patient note");
  ASSERT_TRUE(field && field->value);
  // Another window's scope.
  json other = to_json(o.scope);
  other["pid"] = 1;
  json act = {
      {"operation", "act"},
      {"scope", other},
      {"action", {{"kind", "click"}, {"type", nullptr}, {"x", cx(*field)}, {"y", cy(*field)}, {"count", 1}}}};
  auto refused = ask(act);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "The foreground window changed since it was observed.");

  // A field whose text is not the one the action was decided on.
  act["scope"] = to_json(o.scope);
  act["action"] = {{"kind", "type_into"},
                   {"type", nullptr},
                   {"x", cx(*field)},
                   {"y", cy(*field)},
                   {"value", "x"},
                   {"replace", false},
                   {"expected_value", *field->value + " but changed"}};
  auto stale = ask(act);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error(), "The field changed since it was observed.");
  // A point outside the window, and a kind the helper does not know.
  act["action"] = {{"kind", "click"}, {"type", nullptr}, {"x", 5000}, {"y", 5000}, {"count", 1}};
  EXPECT_EQ(ask(act).error(), "The point lies outside the foreground window.");
  act["action"] = {{"kind", "drag"}, {"type", nullptr}};
  EXPECT_EQ(ask(act).error(), "Unsupported action.");
  EXPECT_EQ(observe().nodes.size(), o.nodes.size());  // nothing happened to the window

  // With no window manager the keyboard follows the pointer: moved off the window, keystrokes would
  // land elsewhere, so no key is pressed.
  ASSERT_TRUE(move_pointer(1200, 780));
  const Observation away = observe();
  ASSERT_TRUE(find_node(away, "textbox", "Patient note"));
  auto key = ask({{"operation", "act"},
                  {"scope", to_json(away.scope)},
                  {"action", {{"kind", "key"}, {"type", nullptr}, {"value", "ctrl+a"}}}});
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error(), "The observed window does not have the keyboard focus.");
}

TEST_F(Desktop, CapabilitiesSayWhatThisSessionOffers) {
  auto here = ask({{"operation", "capabilities"}});
  ASSERT_TRUE(here.has_value()) << here.error();
  EXPECT_EQ((*here)["accessibility"], true);
  EXPECT_EQ((*here)["screen_capture"], true);
  EXPECT_EQ((*here)["document_ocr"], true);
  EXPECT_EQ((*here)["input"], true);
  EXPECT_EQ((*here)["session"], "x11");

  // A Wayland session without X11: no pixels and no input, and an act says so instead of failing later.
  const std::vector<std::pair<std::string, std::string>> wayland = {
      {"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ""}};
  auto there = ask({{"operation", "capabilities"}}, wayland);
  ASSERT_TRUE(there.has_value()) << there.error();
  EXPECT_EQ((*there)["screen_capture"], false);
  EXPECT_EQ((*there)["input"], false);
  EXPECT_EQ((*there)["session"], "wayland");
  auto act = ask({{"operation", "act"}, {"scope", nullptr}, {"action", {{"kind", "key"}, {"value", "Tab"}}}},
                 wayland);
  ASSERT_FALSE(act.has_value());
  EXPECT_EQ(act.error(), "Native input is not available in a Wayland session.");

  // No accessibility bus to be reached.
  auto unreachable =
      ask({{"operation", "capabilities"}}, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
                                            {"AT_SPI_BUS_ADDRESS", "unix:path=/nonexistent/a11y"}});
  ASSERT_TRUE(unreachable.has_value()) << unreachable.error();
  EXPECT_EQ((*unreachable)["accessibility"], false);
}

}  // namespace
}  // namespace quorval::native::testing
