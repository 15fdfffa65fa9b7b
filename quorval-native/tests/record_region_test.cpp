// Whose record the operator acts on, with the real helper and the GTK test window: identifiers count
// only in the record's own region, and input goes only to the record, and the window, it was shown.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "native_fixtures.h"
#include "operator/foreground.h"
#include "operator/lifecycle.h"
#include "operator/perception.h"

namespace quorval::native::testing {
namespace {

using namespace std::chrono_literals;
using operator_::ClickAction;
using operator_::Observation;
using operator_::TypeIntoAction;
using operator_::UiNode;

const std::vector<operator_::ObservedIdentifier> kJane = {{"mrn", "12345", false}, {"dob", "07/03/1985", false}};

double cx(const UiNode& n) {
  return n.bounds->x + n.bounds->width / 2;
}
double cy(const UiNode& n) {
  return n.bounds->y + n.bounds->height / 2;
}

Observation observe(const operator_::platform::NativeHelper& helper) {
  auto o = helper.native_observe_request("observe");
  EXPECT_TRUE(o.has_value()) << (o ? "" : o.error());
  return o.value_or(Observation{});
}

struct Window {
  explicit Window(std::vector<std::string> args = {}) : window(std::move(args)) {
    EXPECT_TRUE(window.started());
    EXPECT_TRUE(window.ready(15s));
    std::string error;
    EXPECT_TRUE(wait_for_controls(helper, 15s, error)) << error;
  }
  TestWindow window;
  operator_::platform::NativeHelper helper = real_helper();
};

operator_::ApprovedManifest jane_manifest() {
  operator_::ApprovedManifest m;
  m.job_id = "job-1";
  m.bundle_id = "bundle-1";
  m.patient_id = "patient-1";
  m.payload_hash = std::string(64, 'a');
  m.selected_intent_ids = {"i1"};
  m.intents = {operator_::ApprovedIntent{"i1", "note", "Write the note", nullptr, {}, false}};
  m.lease_token = "lease";
  m.lease_expires_at_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch() + 1h)
          .count());
  return m;
}

// The patient is listed in the window's sidebar while its record pane shows another patient: the
// window shows the identifiers, the record does not.
TEST(RecordRegion, APatientListedBesideAnotherRecordIsNotVerified) {
  Window w({"--patient", "John Doe MRN 67890 DOB 01/01/1970", "--sidebar", "Jane Smith MRN 12345 DOB 07/03/1985"});
  const Observation o = observe(w.helper);
  ASSERT_NE(o.context.visible_text.find("12345"), std::string::npos);  // on the screen, in the list
  ASSERT_TRUE(o.context.record_text);
  EXPECT_EQ(o.context.record_text->find("12345"), std::string::npos);
  EXPECT_NE(o.context.record_text->find("67890"), std::string::npos);
  for (const auto& i : operator_::verify_identifiers(o.context, kJane)) EXPECT_FALSE(i.verified) << i.value;

  operator_::OperatorState state;
  auto begun = operator_::operator_begin(state, jane_manifest());
  ASSERT_TRUE(begun) << begun.error();
  auto observed = operator_::observe_foreground(state, w.helper, "patient-1", kJane, "notes");
  ASSERT_FALSE(observed.has_value());
  EXPECT_EQ(observed.error(), operator_::kTwoIdentifiersRequired);

  // The record's own patient is verified there.
  const std::vector<operator_::ObservedIdentifier> john = {{"mrn", "67890", false}, {"dob", "01/01/1970", false}};
  EXPECT_EQ(operator_::verified_kind_count(operator_::verify_identifiers(o.context, john)), 2u);
}

// Another patient opened in the same window after the look: the fields are as they were (both empty
// or unchanged), the window and its title too, only the record differs. Nothing is typed.
TEST(RecordRegion, InputIsRefusedWhenAnotherRecordOpenedSinceTheLook) {
  {
  Window w;
  const Observation o = observe(w.helper);
  const UiNode* field = find_node(o, "textbox", "Patient note");
  ASSERT_TRUE(field && field->bounds && field->value);
  ASSERT_EQ(operator_::verified_kind_count(operator_::verify_identifiers(o.context, kJane)), 2u);

  ASSERT_TRUE(w.window.switch_record(5s));
  auto typed = w.helper.send_native_action(
      TypeIntoAction{.x = cx(*field), .y = cy(*field), .value = "Aspirin 300 mg", .replace = false}, kJaneIds);
  ASSERT_FALSE(typed.has_value());
  EXPECT_EQ(typed.error(), "The patient record on the screen changed since it was verified; nothing was sent.");
  const Observation after = observe(w.helper);
  const UiNode* same = find_node(after, "textbox", "Patient note");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->value, field->value);
  EXPECT_EQ(after.context.window_title, o.context.window_title);
  }

  // A capture after the look refuses too, so what the operator verified is what it acts on.
  Window again;
  ASSERT_TRUE(again.helper.native_context().has_value());
  ASSERT_TRUE(again.window.switch_record(5s));
  auto captured = again.helper.capture_native();
  ASSERT_FALSE(captured.has_value());
  EXPECT_EQ(captured.error(), operator_::platform::sentence::kWindowChanged);
}

// A window of another program over the button: a click there would press that window, so none is sent.
TEST(RecordRegion, AClickIsRefusedWhereAnotherWindowLiesOverThePoint) {
  Window w;
  const Observation o = observe(w.helper);
  const UiNode* button = find_node(o, "button", "Save");
  ASSERT_TRUE(button && button->bounds);
  {
    CoverWindow cover(button->bounds->x, button->bounds->y, button->bounds->width, button->bounds->height);
    ASSERT_TRUE(cover.shown());
    auto clicked =
        w.helper.send_native_action(ClickAction{.x = cx(*button), .y = cy(*button), .count = 1}, kJaneIds);
    ASSERT_FALSE(clicked.has_value());
    EXPECT_EQ(clicked.error(), "Another window lies over the observed window at that point; nothing was clicked.");
  }
  // Uncovered, the same click goes through.
  const Observation uncovered = observe(w.helper);
  const UiNode* save = find_node(uncovered, "button", "Save");
  ASSERT_TRUE(save && save->bounds);
  auto clicked = w.helper.send_native_action(ClickAction{.x = cx(*save), .y = cy(*save), .count = 1}, kJaneIds);
  ASSERT_TRUE(clicked.has_value()) << clicked.error();
  EXPECT_TRUE(find_named_prefix(observe(w.helper), "Saved: "));
}

}  // namespace
}  // namespace quorval::native::testing
