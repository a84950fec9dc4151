#pragma once
// The operations every pen event and hotkey goes through. One injector per
// process, shared by sessions, HTTP handlers and the GUI; all operations run
// synchronously on the caller's thread and report no errors.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvik/core/display.hpp"
#include "zorvik/core/pointer_action.hpp"
#include "zorvik/core/pressure_curve.hpp"

namespace zorvik {

class Injector {
 public:
  virtual ~Injector() = default;

  // Returns the injection time in microseconds.
  virtual double inject_pointer(PointerAction action, std::uint8_t button, std::int16_t tilt_x,
                                std::int16_t tilt_y, std::int16_t twist, float x, float y,
                                float pressure) = 0;
  virtual void send_hotkey(std::string_view name) = 0;
  virtual void refresh_displays() = 0;
  virtual std::vector<DisplayInfo> list_displays() const = 0;
  virtual std::int32_t active_display() const = 0;
  virtual void set_active_display(std::int32_t index) = 0;
  virtual void set_pressure_preset(PressurePreset preset, std::optional<PressurePoint> p1,
                                   std::optional<PressurePoint> p2) = 0;
  virtual std::string pressure_preset_name() const = 0;
  virtual float apply_pressure_curve(float input) const = 0;
  virtual std::string pressure_support() const = 0;
  virtual bool has_pt_pen() const = 0;
  virtual bool is_pen_down() const = 0;
  // The button of the down that last put the pen down (0 before any): the
  // one to release when a stroke left down has to be lifted.
  virtual std::uint8_t stroke_button() const = 0;
  virtual std::pair<float, float> last_position() const = 0;
};

}  // namespace zorvik
