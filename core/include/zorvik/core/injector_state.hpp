#pragma once
// The fields both injectors keep, each behind its own readers-writer lock (the
// pen-down flag in an atomic), and the operations that only touch them.
//
// Lock rules: no operation holds a write lock while taking another lock. The
// only nesting is the display list's read lock held around the active index's
// read lock (with_target_display) and last_x's read lock held around last_y's
// (last_position), so the operations cannot deadlock with one another.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "zorvik/core/display.hpp"
#include "zorvik/core/injector.hpp"
#include "zorvik/core/pressure_curve.hpp"

namespace zorvik {

class InjectorState {
 public:
  // initial_displays must not be empty.
  explicit InjectorState(std::vector<DisplayInfo> initial_displays);

  std::vector<DisplayInfo> list_displays() const;
  // Replaces the whole list in one step; an empty list is ignored so the list never empties.
  void replace_displays(std::vector<DisplayInfo> displays);

  std::int32_t active_display() const;
  // 0 < index < number of displays is stored, anything else selects 0.
  void set_active_display(std::int32_t index);

  // Calls f(const DisplayInfo&) with the active display (the first one when the
  // index is out of range) while holding the list's read lock.
  template <class F>
  decltype(auto) with_target_display(F&& f) const {
    std::shared_lock displays_lock(displays_mutex_);
    std::int32_t index;
    {
      std::shared_lock active_lock(active_mutex_);
      index = active_display_;
    }
    const bool in_range = index >= 0 && static_cast<std::size_t>(index) < displays_.size();
    return std::forward<F>(f)(displays_[in_range ? static_cast<std::size_t>(index) : 0]);
  }

  void set_pressure_preset(PressurePreset preset, std::optional<PressurePoint> p1,
                           std::optional<PressurePoint> p2);
  std::string pressure_preset_name() const;
  float apply_pressure_curve(float input) const;

  bool is_pen_down() const { return pen_down_.load(); }
  void set_pen_down(bool down) { pen_down_.exchange(down); }
  std::uint8_t stroke_button() const { return stroke_button_.load(); }
  void set_stroke_button(std::uint8_t button) { stroke_button_.store(button); }

  // last_x and last_y are written one after the other, never locked together.
  void store_last_position(float x, float y);
  std::pair<float, float> last_position() const;

 private:
  mutable std::shared_mutex displays_mutex_;
  std::vector<DisplayInfo> displays_;
  mutable std::shared_mutex active_mutex_;
  std::int32_t active_display_ = 0;
  mutable std::shared_mutex curve_mutex_;
  PressureCurve curve_;
  mutable std::shared_mutex last_x_mutex_;
  float last_x_ = 0.5f;
  mutable std::shared_mutex last_y_mutex_;
  float last_y_ = 0.5f;
  std::atomic<bool> pen_down_{false};
  std::atomic<std::uint8_t> stroke_button_{0};
};

// The Injector operations that are the same for every injector, answered from
// an InjectorState.
class StatefulInjector : public Injector {
 public:
  std::vector<DisplayInfo> list_displays() const final { return state_.list_displays(); }
  std::int32_t active_display() const final { return state_.active_display(); }
  void set_active_display(std::int32_t index) final { state_.set_active_display(index); }
  void set_pressure_preset(PressurePreset preset, std::optional<PressurePoint> p1,
                           std::optional<PressurePoint> p2) final {
    state_.set_pressure_preset(preset, p1, p2);
  }
  std::string pressure_preset_name() const final { return state_.pressure_preset_name(); }
  float apply_pressure_curve(float input) const final { return state_.apply_pressure_curve(input); }
  bool has_pt_pen() const final { return true; }
  bool is_pen_down() const final { return state_.is_pen_down(); }
  std::uint8_t stroke_button() const final { return state_.stroke_button(); }
  std::pair<float, float> last_position() const final { return state_.last_position(); }

 protected:
  explicit StatefulInjector(std::vector<DisplayInfo> initial_displays)
      : state_(std::move(initial_displays)) {}

  InjectorState state_;
};

}  // namespace zorvik
