#pragma once
// An injector that posts nothing: two synthetic displays side by side, the
// pen-down flag and last position tracked, a fixed injection time. Used with
// --mock and wherever a test needs an injector without the platform.
#include "zorvik/core/injector_state.hpp"

namespace zorvik {

class MockInjector final : public StatefulInjector {
 public:
  MockInjector();

  // Tracks the pen-down flag (down sets, up clears, leave leaves it) and the
  // last position; maps and posts nothing. Always 15.0.
  double inject_pointer(PointerAction action, std::uint8_t button, std::int16_t tilt_x,
                        std::int16_t tilt_y, std::int16_t twist, float x, float y,
                        float pressure) override;
  void send_hotkey(std::string_view name) override;
  void refresh_displays() override;
  std::string pressure_support() const override;
};

}  // namespace zorvik
