/*
 * Tests MacInjector's event posting as recorded by cg_control. It covers how a normalised point
 * maps to a pixel on the active display, and which mouse event type each action gives for its
 * button and the pen state. It also checks tablet field order and values, use of the pressure
 * curve, timing, failed event creation, and hotkey key events. make_injector replaces the
 * fixture's injector after displays change, so the new one reads them. only_event expects exactly
 * one posted event and clears the record so the next step starts empty.
 */
#include "zorvik/core/mac_injector.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "cg_test_support.hpp"

namespace zorvik {
namespace {

using cg_control::EventKind;
using cg_control::PostedEvent;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// CoreGraphics event types and fields, by number.
constexpr std::uint32_t kLeftDown = 1, kLeftUp = 2, kRightDown = 3, kRightUp = 4, kMoved = 5,
                        kLeftDragged = 6, kRightDragged = 7;
constexpr std::uint32_t kSubtype = 7, kPressure = 2, kPointPressure = 19, kTiltX = 20, kTiltY = 21,
                        kRotation = 22, kDeviceId = 24;

class MacInjectorTest : public testing::CoreGraphicsTest {
 protected:
  double inject(PointerAction action, float x, float y, std::uint8_t button = 0, float pressure = 0.5f,
                std::int16_t tilt_x = 0, std::int16_t tilt_y = 0, std::int16_t twist = 0) {
    // The helper takes x and y first for readability and reorders them into inject_pointer's
    // argument order.
    return injector_->inject_pointer(action, button, tilt_x, tilt_y, twist, x, y, pressure);
  }

  PostedEvent only_event() {
    auto events = cg_control::posted_events();
    EXPECT_EQ(events.size(), 1u);
    if (events.empty()) return {};
    cg_control::clear_posted_events();
    return events.front();
  }

  std::vector<std::uint32_t> posted_types() {
    std::vector<std::uint32_t> types;
    for (const auto& e : cg_control::posted_events()) types.push_back(e.type);
    return types;
  }

  void make_injector() { injector_ = std::make_shared<MacInjector>(); }

  std::shared_ptr<MacInjector> injector_ = std::make_shared<MacInjector>();
};

TEST_F(MacInjectorTest, MapsTheNormalisedPointOntoTheDefaultDisplay) {
  struct Case {
    float x, y;
    double px, py;
  };
  // Coordinates are clamped to 0 to 1 before mapping: 1.0 reaches the last pixel (2559, 1599),
  // out-of-range values clamp to an edge, NaN maps to 0, and infinities go to the matching edge.
  for (const Case& c : {Case{1.0f, 1.0f, 2559, 1599}, Case{0.5f, 0.5f, 1280, 800}, Case{-0.3f, 0.0f, 0, 0},
                        Case{kNaN, kNaN, 0, 0}, Case{1.7f, 2.0f, 2559, 1599},
                        Case{std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), 2559, 0}}) {
    inject(PointerAction::Hover, c.x, c.y);
    const PostedEvent e = only_event();
    EXPECT_EQ(e.x, c.px) << c.x;
    EXPECT_EQ(e.y, c.py) << c.y;
  }
}

TEST_F(MacInjectorTest, MapsIntoTheActiveDisplayAndFallsBackToTheFirst) {
  cg_control::set_displays({{1, 0, 0, 2560, 1600}, {2, -1000, 200, 0, 1}}, 1);
  make_injector();
  // Entry 0 is the zero-sized display at -1000: every point maps to its origin.
  inject(PointerAction::Move, 0.9f, 0.9f);
  PostedEvent e = only_event();
  EXPECT_EQ(e.x, -1000);
  EXPECT_EQ(e.y, 200);

  injector_->set_active_display(1);
  // Index 1 is the 2560 by 1600 display: 0.5 maps to 1280 and 1.0 to 1599.
  inject(PointerAction::Move, 0.5f, 1.0f);
  e = only_event();
  EXPECT_EQ(e.x, 1280);
  EXPECT_EQ(e.y, 1599);
}

TEST_F(MacInjectorTest, OutOfRangeActiveIndexTargetsTheFirstDisplay) {
  // The active index is kept as it is across a refresh that shortens the list.
  cg_control::set_displays({{1, 0, 0, 100, 100}, {2, 100, 0, 100, 100}, {3, 200, 0, 100, 100},
                            {4, 300, 0, 100, 100}},
                           1);
  make_injector();
  injector_->set_active_display(3);
  cg_control::set_displays({{1, 0, 0, 100, 100}, {2, 100, 0, 100, 100}}, 1);
  injector_->refresh_displays();
  ASSERT_EQ(injector_->active_display(), 3);
  inject(PointerAction::Move, 1.0f, 0.0f);
  // The stored index 3 is out of range for two displays, so the point goes to the first display,
  // whose last x pixel is 99.
  EXPECT_EQ(only_event().x, 99);
}

TEST_F(MacInjectorTest, ExtremeBoundsNeverOverflow) {
  cg_control::set_displays({{1, 1e12, -1e12, 1e12, 1e12}}, 1);
  make_injector();
  inject(PointerAction::Move, 1.0f, 1.0f);
  const PostedEvent e = only_event();
  // Bounds saturate to int32, but the position is summed in a wider type, so x reaches 4294967294
  // and y reaches -1 without wrapping.
  EXPECT_EQ(e.x, 2147483647.0 + 2147483647.0);
  EXPECT_EQ(e.y, -2147483648.0 + 2147483647.0);
}

TEST_F(MacInjectorTest, EventTypesFollowActionButtonAndPenState) {
  struct Step {
    PointerAction action;
    std::uint8_t button;
    std::uint32_t type;
    bool pen_down_after;
    std::uint8_t stroke_button_after = 0;  // the button of the last down, released at shutdown
  };
  // Button 2 gives right-button events; buttons 0 and 1 give left ones. Hover posts a plain move
  // and keeps the pen down. Leave always posts an up for the remembered stroke button, even with
  // the pen up. Unknown action values 0 and 9 post a plain move and keep the pen state.
  const std::vector<std::vector<Step>> sequences{
      {{PointerAction::Down, 0, kLeftDown, true},
       {PointerAction::Move, 0, kLeftDragged, true},
       {PointerAction::Move, 0, kLeftDragged, true},
       {PointerAction::Up, 0, kLeftUp, false}},
      {{PointerAction::Move, 0, kMoved, false}},
      {{PointerAction::Down, 1, kLeftDown, true, 1}, {PointerAction::Hover, 1, kMoved, true, 1}},
      {{PointerAction::Leave, 0, kLeftUp, false}},
      {{PointerAction::Down, 0, kLeftDown, true}, {PointerAction::Leave, 0, kLeftUp, false}},
      {{PointerAction::Down, 2, kRightDown, true, 2},
       {PointerAction::Move, 2, kRightDragged, true, 2},
       {PointerAction::Hover, 2, kMoved, true, 2},
       {PointerAction::Up, 2, kRightUp, false, 2},
       {PointerAction::Move, 2, kMoved, false, 2},
       {PointerAction::Leave, 2, kRightUp, false, 2}},
      {{PointerAction::Down, 0, kLeftDown, true},
       {static_cast<PointerAction>(0), 2, kMoved, true},
       {static_cast<PointerAction>(9), 0, kMoved, true}},
  };
  for (std::size_t s = 0; s < sequences.size(); ++s) {
    make_injector();
    cg_control::clear_posted_events();
    for (const Step& step : sequences[s]) {
      inject(step.action, 0.5f, 0.5f, step.button);
      const PostedEvent e = only_event();
      EXPECT_EQ(e.type, step.type) << "sequence " << s;
      // Only button 2 sets the posted button number to 1.
      EXPECT_EQ(e.button, step.button == 2 ? 1u : 0u) << "sequence " << s;
      EXPECT_EQ(injector_->is_pen_down(), step.pen_down_after) << "sequence " << s;
      EXPECT_EQ(injector_->stroke_button(), step.stroke_button_after) << "sequence " << s;
    }
  }
}

TEST_F(MacInjectorTest, SetsTabletFieldsInOrder) {
  struct Case {
    std::int16_t tilt_x, tilt_y, twist;
    double tx, ty, rotation;
  };
  // Tilt is divided by 90 and clamped to -1 to 1, so 32767 gives 1.0 and 30 gives 30/90. Twist is
  // passed through as degrees unchanged, including -32768.
  for (const Case& c : {Case{45, -45, 270, 0.5, -0.5, 270.0}, Case{-90, 90, 0, -1.0, 1.0, 0.0},
                        Case{32767, -32768, -32768, 1.0, -1.0, -32768.0}, Case{30, 0, 359, 30.0 / 90.0, 0.0, 359.0}}) {
    inject(PointerAction::Down, 0.5f, 0.5f, 0, 0.25f, c.tilt_x, c.tilt_y, c.twist);
    const PostedEvent e = only_event();
    ASSERT_EQ(e.fields.size(), 7u);
    const std::vector<std::uint32_t> order{kSubtype, kPressure, kPointPressure, kTiltX, kTiltY, kRotation, kDeviceId};
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(e.fields[i].field, order[i]);
    EXPECT_TRUE(e.fields[0].is_integer);
    // Subtype and device id are the only integer fields, and both are set to 1.
    EXPECT_EQ(e.fields[0].integer, 1);
    EXPECT_TRUE(e.fields[6].is_integer);
    EXPECT_EQ(e.fields[6].integer, 1);
    for (std::size_t i = 1; i <= 5; ++i) EXPECT_FALSE(e.fields[i].is_integer) << i;
    EXPECT_EQ(e.fields[1].real, 0.25);
    EXPECT_EQ(e.fields[2].real, 0.25);
    EXPECT_EQ(e.fields[3].real, c.tx);
    EXPECT_EQ(e.fields[4].real, c.ty);
    EXPECT_EQ(e.fields[5].real, c.rotation);
    EXPECT_EQ(e.tap, 0u);
    EXPECT_FALSE(e.flags_set);
    EXPECT_EQ(e.kind, EventKind::Mouse);
  }
}

TEST_F(MacInjectorTest, PressureGoesThroughTheCurve) {
  injector_->set_pressure_preset(PressurePreset::Soft, std::nullopt, std::nullopt);
  inject(PointerAction::Down, 0.5f, 0.5f, 0, 0.5f);
  PostedEvent e = only_event();
  // The Soft preset maps pressure 0.5 to about 0.744. Both pressure fields carry the same curved
  // value.
  EXPECT_NEAR(*e.real_field(kPressure), 0.744, 0.001);
  EXPECT_EQ(e.real_field(kPressure), e.real_field(kPointPressure));
  inject(PointerAction::Move, 0.5f, 0.5f, 0, kNaN);
  // NaN pressure is posted as 0.
  EXPECT_EQ(only_event().real_field(kPressure), 0.0);
}

TEST_F(MacInjectorTest, LastPositionIsTheRawInput) {
  // Before any input, the position reads as the centre.
  EXPECT_EQ(injector_->last_position(), std::make_pair(0.5f, 0.5f));
  inject(PointerAction::Move, 1.7f, -0.25f);
  EXPECT_EQ(injector_->last_position(), std::make_pair(1.7f, -0.25f));
  // The raw, unclamped input is stored, while the posted x is clamped to 2559.
  EXPECT_EQ(only_event().x, 2559);
}

TEST_F(MacInjectorTest, ReturnsTheMeasuredInjectionTime) {
  for (auto action : {PointerAction::Down, PointerAction::Move, PointerAction::Up}) {
    const double micros = inject(action, 0.5f, 0.5f);
    EXPECT_TRUE(std::isfinite(micros));
    EXPECT_GE(micros, 0.0);
  }
  // Every event created during the loop has been released.
  EXPECT_EQ(cg_control::live_events(), 0u);
}

TEST_F(MacInjectorTest, FailedEventCreationPostsNothingButStillUpdatesState) {
  cg_control::set_event_creation_fails(true);
  const double micros = inject(PointerAction::Down, 0.8f, 0.2f);
  EXPECT_TRUE(std::isfinite(micros));
  EXPECT_GE(micros, 0.0);
  EXPECT_TRUE(cg_control::posted_events().empty());
  // The pen state and position change even though nothing was posted. The following move is
  // therefore a left drag.
  EXPECT_TRUE(injector_->is_pen_down());
  EXPECT_EQ(injector_->last_position(), std::make_pair(0.8f, 0.2f));
  cg_control::set_event_creation_fails(false);
  inject(PointerAction::Move, 0.8f, 0.2f);
  EXPECT_EQ(only_event().type, kLeftDragged);
}

TEST_F(MacInjectorTest, ReportsFullPressureSupportAndPen) {
  EXPECT_EQ(injector_->pressure_support(), "full");
  EXPECT_TRUE(injector_->has_pt_pen());
  EXPECT_FALSE(injector_->is_pen_down());
}

struct KeyPress {
  std::uint16_t key;
  bool flags_set;
  std::uint64_t flags;
};

// Each hotkey posts a key-down then a key-up.
std::vector<KeyPress> posted_keys() {
  // Even-indexed events must be key-downs and odd ones key-ups, checked alongside their key code
  // and flags.
  std::vector<KeyPress> keys;
  const auto events = cg_control::posted_events();
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    EXPECT_EQ(e.kind, EventKind::Keyboard);
    EXPECT_EQ(e.tap, 0u);
    EXPECT_EQ(e.key_down, i % 2 == 0);
    keys.push_back({e.key_code, e.flags_set, e.flags});
  }
  cg_control::clear_posted_events();
  return keys;
}

TEST_F(MacInjectorTest, HotkeysPressAndReleaseTheirKeys) {
  struct Case {
    const char* name;
    std::uint16_t key;
    bool flags_set;
    std::uint64_t flags;
  };
  // Names are trimmed of ASCII and Unicode space characters and matched case-insensitively. A
  // zero-width space, inner space, invalid byte or unknown word posts nothing. Pan, space_down and
  // space_up share one key code.
  for (const Case& c : {Case{"pan", 49, false, 0}, Case{"space_down", 49, false, 0},
                        Case{"space_up", 49, false, 0}, Case{"esc", 53, false, 0},
                        Case{"undo", 6, true, 0x100000}, Case{"redo", 6, true, 0x120000},
                        Case{"brush", 11, false, 0}, Case{"eraser", 14, false, 0},
                        Case{"  UNDO  ", 6, true, 0x100000}, Case{"Redo", 6, true, 0x120000},
                        Case{"\t\n Eraser\r", 14, false, 0},
                        // No-break space, ideographic space, line separator, em space.
                        Case{"\u00A0Pan\u3000", 49, false, 0}, Case{"\u2028esc\u2003", 53, false, 0},
                        // A fullwidth or accented spelling is lower-cased but stays a different word.
                        Case{"\uFF35NDO", 0, false, 0}, Case{"\u00C9sc", 0, false, 0},
                        Case{"zoom", 0, false, 0}, Case{"", 0, false, 0}, Case{"   ", 0, false, 0},
                        Case{"un do", 0, false, 0}, Case{"undo\xFF", 0, false, 0},
                        Case{"\u200Bundo", 0, false, 0}}) {
    injector_->send_hotkey(c.name);
    const auto keys = posted_keys();
    // Key 0 marks a name that must post no events at all.
    if (c.key == 0) {
      EXPECT_TRUE(keys.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(keys.size(), 2u) << c.name;
    for (const auto& k : keys) {
      EXPECT_EQ(k.key, c.key) << c.name;
      EXPECT_EQ(k.flags_set, c.flags_set) << c.name;
      EXPECT_EQ(k.flags, c.flags) << c.name;
    }
  }
}

TEST_F(MacInjectorTest, HotkeyHalfThatCannotBeCreatedIsSkipped) {
  // Only the first creation fails, so the key-down is skipped. The key-up is still posted with
  // undo's key and flags, and nothing is left unreleased.
  cg_control::fail_next_event_creations(1);
  injector_->send_hotkey("undo");
  const auto events = cg_control::posted_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].key_down);
  EXPECT_EQ(events[0].key_code, 6);
  EXPECT_EQ(events[0].flags, 0x100000u);
  EXPECT_EQ(cg_control::live_events(), 0u);
}

}  // namespace
}  // namespace zorvik
