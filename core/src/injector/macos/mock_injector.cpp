/*
 * Provides an injector that posts nothing, for running without a real event system. It starts with
 * two synthetic 1920x1080 displays side by side, tracks the pen state and last position like the
 * real injector, and reports a fixed injection time. Hotkeys and display refresh are no-ops.
 */
#include "zorvik/core/mock_injector.hpp"

namespace zorvik {

namespace {

constexpr double kMockInjectMicros = 15.0;

std::vector<DisplayInfo> synthetic_displays() {
  return {
      {0, display_name(0, true), 0, 0, 1920, 1080, true},
      {1, display_name(1, false), 1920, 0, 1920, 1080, false},
  };
}

}  // namespace

MockInjector::MockInjector() : StatefulInjector(synthetic_displays()) {}

double MockInjector::inject_pointer(PointerAction action, std::uint8_t button, std::int16_t, std::int16_t,
                                    std::int16_t, float x, float y, float) {
  // Only Down and Up change the pen state here; Leave and every other action leave it as it was.
  if (action == PointerAction::Down) {
    state_.set_stroke_button(button);
    state_.set_pen_down(true);
  } else if (action == PointerAction::Up) {
    state_.set_pen_down(false);
  }
  state_.store_last_position(x, y);
  // A constant stands in for the measured posting time.
  return kMockInjectMicros;
}

void MockInjector::send_hotkey(std::string_view) {}

void MockInjector::refresh_displays() {}

std::string MockInjector::pressure_support() const { return "mock"; }

}  // namespace zorvik
