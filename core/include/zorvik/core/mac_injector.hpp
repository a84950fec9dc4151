#pragma once
// The injector that posts into macOS: each pointer event becomes one
// CoreGraphics mouse event with tablet fields on the active display, each
// hotkey one key press and release.
#include "zorvik/core/injector_state.hpp"

namespace zorvik {

class MacInjector final : public StatefulInjector {
 public:
  // Starts with a single 2560x1600 main display and reads the real list once.
  MacInjector();

  // Returns the microseconds spent creating, filling and posting the event,
  // measured on a monotonic clock.
  double inject_pointer(PointerAction action, std::uint8_t button, std::int16_t tilt_x,
                        std::int16_t tilt_y, std::int16_t twist, float x, float y,
                        float pressure) override;
  // Trimmed and lower-cased, then one of: pan, space_down, space_up, esc, undo,
  // redo, brush, eraser. Any other name posts nothing.
  void send_hotkey(std::string_view name) override;
  // Reads at most 16 displays; a failing query or no display keeps the current list.
  void refresh_displays() override;
  std::string pressure_support() const override;
};

}  // namespace zorvik
