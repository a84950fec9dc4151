/*
 * Checks the mock injector through its own type and through the shared Injector base. It covers
 * two synthetic displays that a refresh leaves unchanged, display selection that falls back to
 * index 0, pen state that only Up clears, a fixed 15.0 result from every pointer call, and the
 * firm pressure preset.
 */
#include "zorvik/core/mock_injector.hpp"

#include <memory>

#include <gtest/gtest.h>

namespace zorvik {
namespace {

TEST(MockInjector, ListsTwoSyntheticDisplaysSideBySide) {
  MockInjector injector;
  const std::vector<DisplayInfo> expected{
      {0, "Display 1 \u2B50", 0, 0, 1920, 1080, true},
      {1, "Display 2", 1920, 0, 1920, 1080, false},
  };
  EXPECT_EQ(injector.list_displays(), expected);
  injector.refresh_displays();
  EXPECT_EQ(injector.list_displays(), expected);
  EXPECT_EQ(injector.pressure_support(), "mock");
  EXPECT_TRUE(injector.has_pt_pen());
  EXPECT_EQ(injector.pressure_preset_name(), "linear");
}

TEST(MockInjector, SelectsDisplayOneAndFallsBackToZero) {
  MockInjector injector;
  EXPECT_EQ(injector.active_display(), 0);
  injector.set_active_display(1);
  EXPECT_EQ(injector.active_display(), 1);
  // Index 2 names no listed display, so the active display returns to 0 instead of staying at 1.
  injector.set_active_display(2);
  EXPECT_EQ(injector.active_display(), 0);
}

TEST(MockInjector, LeaveKeepsThePenDownUntilUp) {
  MockInjector injector;
  EXPECT_FALSE(injector.is_pen_down());
  injector.inject_pointer(PointerAction::Down, 0, 0, 0, 0, 0.1f, 0.2f, 0.5f);
  EXPECT_TRUE(injector.is_pen_down());
  injector.inject_pointer(PointerAction::Leave, 0, 0, 0, 0, 0.1f, 0.2f, 0.5f);
  // Leave does not lift the pen; only the Up below clears the down state.
  EXPECT_TRUE(injector.is_pen_down());
  injector.inject_pointer(PointerAction::Up, 0, 0, 0, 0, 0.1f, 0.2f, 0.5f);
  EXPECT_FALSE(injector.is_pen_down());
}

TEST(MockInjector, EveryCallReturnsFifteenAndStoresTheRawPosition) {
  MockInjector injector;
  EXPECT_EQ(injector.last_position(), std::make_pair(0.5f, 0.5f));
  float x = 0.0f;
  // Codes 0 and 200 are outside the named actions; the mock still returns 15.0 for them and
  // records the raw position, negative y included.
  for (auto action : {PointerAction::Down, PointerAction::Move, PointerAction::Up, PointerAction::Hover,
                      PointerAction::Leave, static_cast<PointerAction>(0), static_cast<PointerAction>(200)}) {
    x += 0.3f;
    EXPECT_EQ(injector.inject_pointer(action, 2, 45, -45, 90, x, -x, 0.7f), 15.0);
    EXPECT_EQ(injector.last_position(), std::make_pair(x, -x));
  }
}

TEST(MockInjector, UsableThroughTheSharedInterface) {
  std::shared_ptr<Injector> injector = std::make_shared<MockInjector>();
  injector->set_pressure_preset(PressurePreset::Firm, std::nullopt, std::nullopt);
  EXPECT_EQ(injector->pressure_preset_name(), "firm");
  // Through the base pointer, the firm preset maps 0.5 to about 0.256, within 0.001.
  EXPECT_NEAR(injector->apply_pressure_curve(0.5f), 0.256f, 0.001f);
}

}  // namespace
}  // namespace zorvik
