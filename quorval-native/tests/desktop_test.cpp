// Observation and input against a real GTK window on the suite's private X server and accessibility
// bus, through the program's own transport (scope, expected values and all).

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include "native_fixtures.h"
#include "support/temp_dir.h"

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
      TypeIntoAction{.x = cx(*field), .y = cy(*field), .value = "BP 120/80, pulse 72", .replace = true}, kJaneIds);
  ASSERT_TRUE(typed.has_value()) << typed.error();

  Observation after_type = observe();
  field = find_node(after_type, "textbox", "Patient note");
  ASSERT_TRUE(field);
  EXPECT_EQ(field->value, "BP 120/80, pulse 72");
  EXPECT_NE(after_type.screenshot_hash, before.screenshot_hash);
  EXPECT_EQ(after_type.context.focused_role, "textbox");
  EXPECT_EQ(after_type.context.focused_value, "BP 120/80, pulse 72");

  // A plain type appends at the focused field, checked against the value seen.
  ASSERT_TRUE(helper.native_write_text(" ok", kJaneIds).has_value());
  Observation after_append = observe();
  EXPECT_EQ(after_append.context.focused_value, "BP 120/80, pulse 72 ok");

  const UiNode* button = find_node(after_append, "button", "Save");
  ASSERT_TRUE(button);
  auto clicked = helper.send_native_action(ClickAction{.x = cx(*button), .y = cy(*button), .count = 1}, kJaneIds);
  ASSERT_TRUE(clicked.has_value()) << clicked.error();
  Observation after_click = observe();
  const UiNode* status = find_named_prefix(after_click, "Saved: ");
  ASSERT_TRUE(status);
  EXPECT_EQ(*status->name, "Saved: BP 120/80, pulse 72 ok");
  EXPECT_NE(after_click.screenshot_hash, after_append.screenshot_hash);
}

// A stop at any moment ends typing at once: once the helper has ended nothing more reaches the field,
// no key is left down and the keymap is as it was (the helper stops after the character it is sending,
// releases every key and unmaps the key it borrowed).
TEST_F(Desktop, AStopAtAnyMomentLeavesNothingTypingAndNoKeyDown) {
  const auto calm = keyboard_state();
  ASSERT_TRUE(calm);
  ASSERT_EQ(calm->keys_down, 0);

  operator_::OperatorState state;
  operator_::platform::NativeHelperOptions options;
  options.helper_dir = helper_dir();
  // Key by key, as into a field with no editing interface: the road where events can be on their way.
  options.env = {{"QUORVAL_NATIVE_TYPE_WITH_KEYS", "1"}};
  const operator_::platform::NativeHelper stoppable(&state.input(), options);
  std::string text;
  while (text.size() < 600) text += "Temp 37.5 °C, BP 120/80 (PULSE 72!) Müller ";

  const char* asked = std::getenv("QUORVAL_INPUT_KILLS");
  const int kills = asked && std::atoi(asked) > 0 ? std::atoi(asked) : 50;
  std::mt19937 rng(std::random_device{}());
  auto field_value = [&]() -> std::string {
    const Observation o = observe();
    const UiNode* field = find_node(o, "textbox", "Patient note");
    return field && field->value ? *field->value : "<no field>";
  };
  for (int i = 0; i < kills; ++i) {
    SCOPED_TRACE("stop " + std::to_string(i));
    const Observation o = observe();
    const UiNode* field = find_node(o, "textbox", "Patient note");
    ASSERT_TRUE(field);
    ASSERT_TRUE(helper.send_native_action(
        TypeIntoAction{.x = cx(*field), .y = cy(*field), .value = "", .replace = true}, kJaneIds));
    state.input().clear_pause();
    std::thread typing([&] {
      if (stoppable.native_observe_request("observe")) (void)stoppable.native_write_text(text, kJaneIds);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 250)(rng)));
    state.input().stop();
    typing.join();  // the helper has ended and been reaped

    const std::string at_end = field_value();
    EXPECT_TRUE(text.starts_with(at_end)) << at_end;
    // What the application had not yet taken in when the helper ended is at most the batch it was
    // sending (four characters).
    std::string settled = field_value();
    for (int n = 0; n < 20; ++n) {
      std::string again = field_value();
      if (again == settled) break;
      settled = std::move(again);
    }
    EXPECT_LE(settled.size(), at_end.size() + 4)
        << "typed after the helper ended: " << settled.substr(at_end.size());
    const auto now = keyboard_state();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->keys_down, 0) << "a key was left down";
    EXPECT_EQ(now->keymap, calm->keymap) << "the keymap was left changed";
  }
}

// Another window takes the keyboard focus while text is typed key by key (the road where the keys go
// wherever the focus is): the helper stops and says why, the field it typed into keeps what it had
// taken and grows no further, and not one character reaches the window that took the focus. The focus
// moves at a random moment of the typing, in every round.
TEST_F(Desktop, FocusTakenByAnotherWindowMidTypingStopsTheTypingAndNothingReachesThatWindow) {
  TestWindow other({"--at", "700", "--patient", "John Doe MRN 67890 DOB 01/01/1970"});
  ASSERT_TRUE(other.started());
  ASSERT_TRUE(other.ready(15s));
  struct Refocus {
    ~Refocus() { focus_follows_pointer(); }
  } refocus;
  const auto writer = real_helper({{"QUORVAL_NATIVE_TYPE_WITH_KEYS", "1"}});
  std::string text;
  while (text.size() < 600) text += "BP 120/80, pulse 72 (Temp 37.5 C) Jane ";
  const char* asked = std::getenv("QUORVAL_FOCUS_ROUNDS");
  const int rounds = asked && std::atoi(asked) > 0 ? std::atoi(asked) : 12;
  std::mt19937 rng(std::random_device{}());
  // The observed window's field as that window holds it (the helper would look at the window in front).
  auto note_value = [&]() -> std::string { return window_->note_text(5s).value_or("<no answer>"); };
  int cut_short = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The keyboard follows the pointer into the observed window, whose note field is emptied.
    ASSERT_TRUE(focus_follows_pointer());
    ASSERT_TRUE(move_pointer(200, 150));
    const Observation o = observe();
    ASSERT_EQ(o.context.record_text.value_or("").find("67890"), std::string::npos) << "the other window is in front";
    const UiNode* field = find_node(o, "textbox", "Patient note");
    ASSERT_TRUE(field);
    auto emptied = helper.send_native_action(
        TypeIntoAction{.x = cx(*field), .y = cy(*field), .value = "", .replace = true}, kJaneIds);
    ASSERT_TRUE(emptied) << emptied.error();
    ASSERT_EQ(other.note_text(5s), "") << "the other window's field is not empty to begin with";

    std::expected<void, std::string> written;
    std::thread typing([&] {
      auto seen = writer.native_observe_request("observe");
      if (!seen) {
        written = std::unexpected("observe: " + seen.error());
        return;
      }
      written = writer.native_write_text(text, kJaneIds);
    });
    // Once the field has taken a random part of the text, as the window itself says.
    const std::size_t part = std::uniform_int_distribution<std::size_t>(1, text.size() - 100)(rng);
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (note_value().size() < part && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    const bool took = other.take_focus(5s);
    typing.join();
    ASSERT_TRUE(took);

    ASSERT_FALSE(written.has_value()) << "the whole text was typed after the focus moved";
    EXPECT_TRUE(written.error() == "The field lost the keyboard focus; typing stopped." ||
                written.error() == "The observed window does not have the keyboard focus.")
        << written.error();
    // Nothing reached the window that took the focus, not even a batch on its way.
    EXPECT_EQ(other.note_text(5s), "") << "typed into the window that took the focus";
    const std::string at_end = note_value();
    EXPECT_TRUE(text.starts_with(at_end)) << at_end;
    if (at_end.size() >= part && at_end.size() < text.size()) ++cut_short;
    // And the field it typed into grows no further once the helper has answered.
    EXPECT_EQ(other.note_text(5s), "");
    EXPECT_EQ(note_value(), at_end) << "typed after the helper answered";
    const auto keys = keyboard_state();
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->keys_down, 0) << "a key was left down";
  }
  // The focus moved in the middle of the text in every round.
  EXPECT_EQ(cut_short, rounds);
}

constexpr unsigned kCapsLockMask = 1u << 1;  // X11's LockMask

// Text reaches the window's field `field_name` exactly as asked, or is refused before anything
// reaches the field: through the field's editing interface (`keys` false), or key by key as into an
// application that offers none (`force_keys`: even where the field has one); with the keyboard at
// rest, with Caps Lock on and with Shift held. A line break (only a multi-line field takes one), a
// tab (never pressed as the Tab key) and, with `borrowed`, characters the keyboard map lacks. A status
// named with `saved` means the form was saved or submitted.
struct Arrival {
  bool keys = false;
  bool force_keys = false;
  std::string field_name;
  bool multi_line = false;
  const char* saved = "Saved: ";
  bool borrowed = true;
};
void text_arrives_exactly_or_is_refused(const Arrival& a) {
  const auto& [keys, force_keys, field_name, multi_line, saved, borrowed] = a;
  const std::vector<std::pair<std::string, std::string>> road =
      force_keys ? std::vector<std::pair<std::string, std::string>>{{"QUORVAL_NATIVE_TYPE_WITH_KEYS", "1"}}
                 : std::vector<std::pair<std::string, std::string>>{};
  auto helper = real_helper();
  auto writer = real_helper(road);
  const auto cx = [](const UiNode& n) { return n.bounds->x + n.bounds->width / 2; };
  const auto cy = [](const UiNode& n) { return n.bounds->y + n.bounds->height / 2; };
  struct Text {
    const char* name;
    std::string value;
  };
  const Text texts[] = {
      {"ascii", "BP 120/80 Jane, pulse 72!"},
      {"outside the keyboard map", "Temp 37.5 °C, dose 5 µg, Müller, Zoë °µüöë–’"},
      {"a line break", "No chest pain.\nPlan: start aspirin 75 mg."},
      {"a tab", "BP 120/80\tnote ok"},
  };
  enum class Keyboard { plain, caps_lock, shift_held };
  const std::pair<Keyboard, const char*> keyboards[] = {{Keyboard::plain, "plain"},
                                                        {Keyboard::caps_lock, "caps lock on"},
                                                        {Keyboard::shift_held, "shift held"}};
  struct Restore {
    ~Restore() {
      hold_shift(false);
      set_caps_lock(false);
    }
  } restore;

  {
    for (const auto& [keyboard, keyboard_name] : keyboards) {
      for (const Text& t : texts) {
        if (!borrowed && std::string_view(t.name) == "outside the keyboard map") continue;
        SCOPED_TRACE(std::string(field_name) + ", " + keyboard_name + ", " + t.name);
        // A known start, written with the keyboard as it is at rest.
        auto seen = helper.native_observe_request("observe");
        ASSERT_TRUE(seen) << seen.error();
        Observation o = *seen;
        const UiNode* field = find_node(o, "textbox", field_name);
        ASSERT_TRUE(field && field->bounds);
        ASSERT_TRUE(helper.send_native_action(
            TypeIntoAction{.x = cx(*field), .y = cy(*field), .value = "start", .replace = true}, kJaneIds));
        seen = helper.native_observe_request("observe");
        ASSERT_TRUE(seen) << seen.error();
        o = *seen;
        field = find_node(o, "textbox", field_name);
        ASSERT_TRUE(field);
        ASSERT_EQ(field->value, "start");

        if (keyboard == Keyboard::caps_lock) {
          ASSERT_TRUE(set_caps_lock(true));
        }
        if (keyboard == Keyboard::shift_held) {
          ASSERT_TRUE(hold_shift(true));
        }
        auto written = writer.send_native_action(
            TypeIntoAction{.x = cx(*field), .y = cy(*field), .value = t.value, .replace = true}, kJaneIds);
        const auto locked = locked_modifiers();
        hold_shift(false);
        set_caps_lock(false);

        std::optional<std::string> refusal;
        if (t.value.find('\n') != std::string::npos && !multi_line) {
          refusal = "The field holds one line: text with a line break is not written into it.";
        } else if (keys && t.value.find('\t') != std::string::npos) {
          refusal = "A tab cannot be typed: it would move the focus out of the field.";
        } else if (keys && keyboard == Keyboard::shift_held) {
          refusal = "A modifier key is held down; nothing was typed.";
        }
        const auto looked = helper.native_observe_request("observe");
        ASSERT_TRUE(looked) << looked.error();
        const Observation& after = *looked;
        const UiNode* now = find_node(after, "textbox", field_name);
        ASSERT_TRUE(now);
        if (refusal) {
          ASSERT_FALSE(written.has_value());
          EXPECT_EQ(written.error(), *refusal);
          EXPECT_EQ(now->value, "start") << "something was typed before the refusal";
        } else {
          EXPECT_TRUE(written.has_value()) << written.error();
          EXPECT_EQ(now->value, t.value);
          EXPECT_NE(find_node(after, "button", "Save"), nullptr);
          EXPECT_EQ(find_named_prefix(after, saved), nullptr) << "a key pressed the Save button";
        }
        // The user's Caps Lock is on again once the helper is done.
        ASSERT_TRUE(locked);
        EXPECT_EQ((*locked & kCapsLockMask) != 0, keyboard == Keyboard::caps_lock);
        const auto keyboard_now = keyboard_state();
        ASSERT_TRUE(keyboard_now);
        EXPECT_EQ(keyboard_now->keys_down, 0) << "a key was left down";
      }
    }
  }
}

// (key by key, the field's name, whether it is the multi-line one)
using Road = std::tuple<bool, std::string, bool>;
class TextArrival : public Desktop, public ::testing::WithParamInterface<Road> {};

TEST_P(TextArrival, ExactlyAsAskedOrRefusedBeforeAnythingIsTyped) {
  const auto& [keys, field_name, multi_line] = GetParam();
  text_arrives_exactly_or_is_refused(
      {.keys = keys, .force_keys = keys, .field_name = field_name, .multi_line = multi_line});
}

INSTANTIATE_TEST_SUITE_P(Roads, TextArrival,
                         ::testing::Values(Road{false, "Patient note", false}, Road{false, "Plan", true},
                                           Road{true, "Patient note", false}, Road{true, "Plan", true}),
                         [](const ::testing::TestParamInfo<Road>& p) {
                           return std::string(std::get<0>(p.param) ? "KeyByKey" : "EditingInterface") +
                                  (std::get<2>(p.param) ? "IntoMultiLine" : "IntoOneLine");
                         });

// Chromium showing a form with a one-line and a multi-line field, in a profile of its own, with its
// accessibility on (as a screen reader asks for it). Ended, with every process it started, with the test.
class Browser {
 public:
  explicit Browser(const fs::path& dir) {
    std::FILE* f = std::fopen((dir / "form.html").c_str(), "w");
    if (!f) return;
    std::fputs(R"(<!doctype html><html><head><title>Quorval Form</title></head><body>
<nav><p>Recent: John Doe MRN 67890 DOB 01/01/1970</p></nav><aside>Ward list: Ann Lee MRN 55501</aside>
<header>Jane Smith MRN 12345 DOB 07/03/1985</header>
<form onsubmit="document.getElementById('s').textContent = 'Submitted'; return false;">
<label for="n">Patient note</label> <input id="n" value="start"><br>
<label for="p">Plan</label> <textarea id="p" rows="3">start</textarea><br>
<button type="submit">Save</button></form><p id="s">Nothing saved</p></body></html>)",
               f);
    std::fclose(f);
    std::vector<std::string> args = {"chromium",
                                     "--no-sandbox",  // the suite may run as root, which the sandbox refuses
                                     "--force-renderer-accessibility",
                                     "--no-first-run",
                                     "--password-store=basic",
                                     "--disable-extensions",
                                     "--disable-gpu",
                                     "--user-data-dir=" + (dir / "profile").string(),
                                     "--window-position=0,0",
                                     "--window-size=800,600",
                                     "file://" + (dir / "form.html").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.emplace_back("ACCESSIBILITY_ENABLED=1");
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "chromium", &fa, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  ~Browser() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + 5s;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= until) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    ::kill(-pid_, SIGKILL);  // whatever of its group is left
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Chromium's fields offer no editing interface: the helper types into them key by key of its own
// accord. The characters it would type on a borrowed key are left out: Chromium takes a changed
// keyboard map some time after the server has it, with nothing to wait on, so the key can still mean
// the character before (the read-back then refuses the answer, but after typing).
class ChromiumForm : public ::testing::TestWithParam<std::tuple<std::string, bool>> {};

TEST_P(ChromiumForm, TextArrivesExactlyAsAskedOrIsRefusedBeforeAnythingIsTyped) {
  const auto& [field_name, multi_line] = GetParam();
  quorval::testing::TempDir dir{"qv-native-chromium"};
  Browser browser(dir.path());
  ASSERT_TRUE(browser.started()) << "chromium did not start";
  auto helper = real_helper();
  // The page's fields reach the bus a while after the window is drawn.
  const auto until = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    auto o = helper.native_observe_request("observe");
    if (o && find_node(*o, "textbox", "Patient note") && find_node(*o, "textbox", "Plan")) {
      // The page's navigation and side lists name other patients: on the screen, not in the record.
      EXPECT_NE(o->context.visible_text.find("67890"), std::string::npos);
      EXPECT_NE(o->context.visible_text.find("55501"), std::string::npos);
      ASSERT_TRUE(o->context.record_text);
      EXPECT_EQ(o->context.record_text->find("67890"), std::string::npos) << *o->context.record_text;
      EXPECT_EQ(o->context.record_text->find("55501"), std::string::npos) << *o->context.record_text;
      EXPECT_NE(o->context.record_text->find("Jane Smith MRN 12345"), std::string::npos) << *o->context.record_text;
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), until)
        << (o ? "the form's fields are not listed" : o.error());
    std::this_thread::sleep_for(100ms);
  }
  text_arrives_exactly_or_is_refused({.keys = true,
                                      .field_name = field_name,
                                      .multi_line = multi_line,
                                      .saved = "Submitted",
                                      .borrowed = false});
}

INSTANTIATE_TEST_SUITE_P(Fields, ChromiumForm,
                         ::testing::Values(std::tuple<std::string, bool>{"Patient note", false},
                                           std::tuple<std::string, bool>{"Plan", true}),
                         [](const ::testing::TestParamInfo<std::tuple<std::string, bool>>& p) {
                           return std::get<1>(p.param) ? "MultiLine" : "OneLine";
                         });

TEST_F(Desktop, InputIsRefusedWhenWhatWasSeenNoLongerHolds) {
  Observation o = observe();
  const UiNode* field = find_node(o, "textbox", "Patient note");
  ASSERT_TRUE(field && field->value);
  // Another window's scope.
  json other = to_json(o.scope);
  other["pid"] = 1;
  const json verified = {{"hash", o.record_hash.value_or("")}, {"identifiers", kJaneIds}};
  json act = {
      {"operation", "act"},
      {"scope", other},
      {"record", verified},
      {"action", {{"kind", "click"}, {"type", nullptr}, {"x", cx(*field)}, {"y", cy(*field)}, {"count", 1}}}};
  auto refused = ask(act);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "The foreground window changed since it was observed.");

  // The record the operator verified, named wrongly or not at all, or without two of its identifiers
  // shown in it (the title's words and one value twice are not two).
  act["scope"] = to_json(o.scope);
  constexpr const char* kChanged = "The patient record on the screen changed since it was verified; nothing was sent.";
  constexpr const char* kNotShown =
      "Two of the patient's identifiers are not shown in the record on the screen; nothing was sent.";
  const std::vector<std::pair<json, const char*>> records = {
      {json(nullptr), kNotShown},
      {{{"hash", std::string(64, '0')}, {"identifiers", kJaneIds}}, kChanged},
      {{{"identifiers", kJaneIds}}, kChanged},
      {{{"hash", verified["hash"]}, {"identifiers", {"67890", "01/01/1970"}}}, kNotShown},
      {{{"hash", verified["hash"]}, {"identifiers", {"12345", "MRN 12345"}}}, kNotShown},
      {{{"hash", verified["hash"]}, {"identifiers", {"12345", "Quorval Test Window"}}}, kNotShown},
      {{{"hash", verified["hash"]}}, kNotShown},
  };
  for (const auto& [record, sentence] : records) {
    SCOPED_TRACE(record.dump());
    act["record"] = record;
    EXPECT_EQ(ask(act).error(), sentence);
  }
  act["record"] = verified;

  // A field whose text is not the one the action was decided on.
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
                  {"record", {{"hash", away.record_hash.value_or("")}, {"identifiers", kJaneIds}}},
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

bool has_control_characters(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0) return true;
  }
  return false;
}

TEST(HostileWindows, ControlCharactersAndAHugeTitleAreCutNotRefused) {
  // A million-character title and 120 names of 20000 characters, every other one a control
  // character (written six bytes each in JSON).
  TestWindow window({"--hostile"});
  ASSERT_TRUE(window.started());
  ASSERT_TRUE(window.ready(15s));
  auto helper = real_helper();
  std::string error;
  ASSERT_TRUE(wait_for_controls(helper, 15s, error)) << error;
  auto got = ask({{"operation", "observe"}});
  ASSERT_TRUE(got.has_value()) << got.error();
  const json& o = *got;
  const std::string title = o["context"]["window_title"];
  EXPECT_TRUE(title.starts_with("Quorval Test Window x")) << title.substr(0, 40);
  EXPECT_LE(title.size(), 20000u);
  EXPECT_FALSE(has_control_characters(title));
  EXPECT_FALSE(has_control_characters(o["context"]["visible_text"].get<std::string>()));
  std::size_t cells = 0;
  for (const auto& n : o["nodes"]) {
    if (!n["name"].is_string()) continue;
    const std::string name = n["name"];
    EXPECT_FALSE(has_control_characters(name)) << n["id"];
    cells += name.starts_with("Cell x");
  }
  EXPECT_GT(cells, 0u);
  EXPECT_LE(o.dump().size(), 4194304u);
}

// The accessibility bus of the suite's session; null when it cannot be reached.
GDBusConnection* a11y_bus() {
  GError* err = nullptr;
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!session) {
    g_clear_error(&err);
    return nullptr;
  }
  GVariant* address = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                  "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  g_object_unref(session);
  if (!address) {
    g_clear_error(&err);
    return nullptr;
  }
  const gchar* text = nullptr;
  g_variant_get(address, "(&s)", &text);
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      text,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_variant_unref(address);
  g_clear_error(&err);
  return bus;
}

// The applications on the accessibility bus as its registry lists them: bus name and process.
std::vector<std::pair<std::string, long>> registered_applications(GDBusConnection* bus) {
  std::vector<std::pair<std::string, long>> out;
  GError* err = nullptr;
  GVariant* children = g_dbus_connection_call_sync(
      bus, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root", "org.a11y.atspi.Accessible",
      "GetChildren", nullptr, G_VARIANT_TYPE("(a(so))"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  if (children) {
    GVariantIter* it = nullptr;
    g_variant_get(children, "(a(so))", &it);
    const gchar* name = nullptr;
    const gchar* path = nullptr;
    while (g_variant_iter_next(it, "(&s&o)", &name, &path)) {
      GVariant* pid = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                  g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      if (!pid) continue;
      guint32 value = 0;
      g_variant_get(pid, "(u)", &value);
      out.emplace_back(name, static_cast<long>(value));
      g_variant_unref(pid);
    }
    g_variant_iter_free(it);
    g_variant_unref(children);
  }
  g_clear_error(&err);
  return out;
}

std::set<long> registered_pids() {
  std::set<long> out;
  GDBusConnection* bus = a11y_bus();
  if (!bus) return out;
  for (const auto& [name, pid] : registered_applications(bus)) out.insert(pid);
  g_object_unref(bus);
  return out;
}

TEST(HostileWindows, ApplicationsThatHangOnTheBusAreSkippedAndNamed) {
  TestWindow front;
  ASSERT_TRUE(front.started());
  ASSERT_TRUE(front.ready(15s));
  // Eight applications on the bus that stop answering once registered.
  std::vector<std::unique_ptr<TestWindow>> hung;
  for (int i = 0; i < 8; ++i)
    hung.push_back(std::make_unique<TestWindow>(std::vector<std::string>{"--hidden"}));
  std::set<long> hung_pids;
  for (auto& h : hung) {
    ASSERT_TRUE(h->started());
    ASSERT_TRUE(h->ready(15s));
    hung_pids.insert(h->pid());
  }
  const auto until = std::chrono::steady_clock::now() + 15s;
  for (std::set<long> seen = registered_pids();
       !std::includes(seen.begin(), seen.end(), hung_pids.begin(), hung_pids.end());
       seen = registered_pids()) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the applications did not register";
    std::this_thread::sleep_for(50ms);
  }
  for (auto& h : hung) ::kill(h->pid(), SIGSTOP);
  struct Resume {
    std::vector<std::unique_ptr<TestWindow>>& windows;
    ~Resume() {
      for (auto& w : windows) ::kill(w->pid(), SIGCONT);
    }
  } resume{hung};

  auto helper = real_helper();
  std::string error;
  ASSERT_TRUE(wait_for_controls(helper, 15s, error)) << error;
  const auto started = std::chrono::steady_clock::now();
  auto got = ask({{"operation", "observe"}});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  RecordProperty("observe_seconds", std::to_string(seconds));
  std::fprintf(stderr, "observe with 8 hung applications: %.2f s\n", seconds);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ((*got)["context"]["application"], "quorval-test-window");
  std::set<long> named;
  for (const auto& pid : (*got)["unresponsive_applications"]) named.insert(pid.get<long>());
  EXPECT_EQ(named, hung_pids);

  // Input goes through as well.
  auto o = helper.native_observe_request("observe");
  ASSERT_TRUE(o.has_value()) << o.error();
  const operator_::UiNode* button = find_node(*o, "button", "Save");
  ASSERT_TRUE(button && button->bounds);
  auto clicked =
      helper.send_native_action(operator_::ClickAction{.x = button->bounds->x + button->bounds->width / 2,
                                                       .y = button->bounds->y + button->bounds->height / 2,
                                                       .count = 1}, kJaneIds);
  ASSERT_TRUE(clicked.has_value()) << clicked.error();

  // The window in front stops answering too: it is reported as not answering, not as missing.
  ::kill(front.pid(), SIGSTOP);
  auto silent = ask({{"operation", "observe"}});
  ::kill(front.pid(), SIGCONT);
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error(), "The window in front did not answer in time.");
}

// A live window that is slow to describe itself (ten thousand labels): it answers late, but it
// answers, and is observed rather than skipped as hung.
TEST(HostileWindows, AWindowSlowToDescribeItselfIsObservedNotSkippedAsHung) {
  TestWindow window({"--labels", "10000"});
  ASSERT_TRUE(window.started());
  ASSERT_TRUE(window.ready(30s));
  // Its labels reach the bus a while after the window is drawn; each look is the costly part (the
  // window describes itself anew to each helper), so the first one that finds them is the one checked.
  auto has_rows = [](const json& o) {
    for (const auto& n : o["nodes"])
      if (n["name"].is_string() && n["name"] == "Row 0") return true;
    return false;
  };
  std::expected<json, std::string> got = std::unexpected("not looked");
  double seconds = 0;
  for (const auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    const auto started = std::chrono::steady_clock::now();
    got = ask({{"operation", "observe"}});
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (got && has_rows(*got)) break;
  }
  RecordProperty("observe_seconds", std::to_string(seconds));
  std::fprintf(stderr, "observe of a window with 10000 labels: %.2f s\n", seconds);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ((*got)["context"]["application"], "quorval-test-window");
  EXPECT_EQ((*got)["unresponsive_applications"], json::array());
  EXPECT_TRUE(has_rows(*got));

  // The observations read what they showed and no more: the application was never made to describe
  // its whole tree to a reader (a GTK application starts doing so for each reader that asks its
  // private bus address, and it took seconds of every observation here), so it holds no
  // description to hand out.
  GDBusConnection* bus = a11y_bus();
  ASSERT_TRUE(bus);
  std::string name;
  for (const auto& [n, pid] : registered_applications(bus))
    if (pid == window.pid()) name = n;
  ASSERT_FALSE(name.empty());
  GError* err = nullptr;
  GVariant* items =
      g_dbus_connection_call_sync(bus, name.c_str(), "/org/a11y/atspi/cache", "org.a11y.atspi.Cache",
                                  "GetItems", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &err);
  EXPECT_EQ(items, nullptr) << "the application describes itself whole to readers";
  EXPECT_TRUE(err && g_dbus_error_is_remote_error(err)) << (err ? err->message : "");
  if (items) g_variant_unref(items);
  g_clear_error(&err);
  g_object_unref(bus);
}

}  // namespace
}  // namespace quorval::native::testing
