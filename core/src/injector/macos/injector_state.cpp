/*
 * Holds the injector's shared state, each part behind its own reader-writer mutex: the display
 * list, the active display index, the pressure curve and the last pointer position. Readers take
 * shared locks and writers take unique ones, so pointer injection can read while a refresh or a
 * settings change writes. The display list is never empty: the constructor seeds a default entry,
 * and replace_displays ignores empty input.
 */
#include "zorvik/core/injector_state.hpp"

#include <cstddef>
#include <string_view>

namespace zorvik {

InjectorState::InjectorState(std::vector<DisplayInfo> initial_displays)
    : displays_(std::move(initial_displays)) {
  // An empty start list is replaced by one 2560x1600 primary display at the origin, so later code
  // can always index entry 0.
  if (displays_.empty()) {
    displays_.push_back({0, display_name(0, true), 0, 0, 2560, 1600, true});
  }
}

std::vector<DisplayInfo> InjectorState::list_displays() const {
  std::shared_lock lock(displays_mutex_);
  return displays_;
}

void InjectorState::replace_displays(std::vector<DisplayInfo> displays) {
  // An empty list is ignored and the current one kept, which keeps the list non-empty.
  if (displays.empty()) return;
  std::unique_lock lock(displays_mutex_);
  displays_.swap(displays);
  // The old list is destroyed after the lock is released.
  lock.unlock();
}

std::int32_t InjectorState::active_display() const {
  std::shared_lock lock(active_mutex_);
  return active_display_;
}

// The display count is read under the list lock and released before the active lock is taken, so
// the two locks are never held together.
void InjectorState::set_active_display(std::int32_t index) {
  std::size_t count;
  {
    std::shared_lock lock(displays_mutex_);
    count = displays_.size();
  }
  // Any index outside 1..count-1 falls back to 0. For example, with 2 displays, 1 is kept while 5
  // or -1 becomes 0.
  const bool valid = index > 0 && static_cast<std::size_t>(index) < count;
  std::unique_lock lock(active_mutex_);
  active_display_ = valid ? index : 0;
}

void InjectorState::set_pressure_preset(PressurePreset preset, std::optional<PressurePoint> p1,
                                        std::optional<PressurePoint> p2) {
  const PressureCurve curve = pressure_curve_for(preset, p1, p2);
  std::unique_lock lock(curve_mutex_);
  curve_ = curve;
}

// Only the preset is copied under the lock; the name lookup runs after it is released.
std::string InjectorState::pressure_preset_name() const {
  PressurePreset preset;
  {
    std::shared_lock lock(curve_mutex_);
    preset = curve_.preset;
  }
  return std::string(zorvik::pressure_preset_name(preset));
}

float InjectorState::apply_pressure_curve(float input) const {
  std::shared_lock lock(curve_mutex_);
  return evaluate_pressure_curve(curve_, input);
}

// Both here and in last_position the x lock is taken before the y lock; keeping that order means
// the two functions cannot deadlock against each other.
void InjectorState::store_last_position(float x, float y) {
  {
    std::unique_lock lock(last_x_mutex_);
    last_x_ = x;
  }
  std::unique_lock lock(last_y_mutex_);
  last_y_ = y;
}

std::pair<float, float> InjectorState::last_position() const {
  std::shared_lock x_lock(last_x_mutex_);
  std::shared_lock y_lock(last_y_mutex_);
  return {last_x_, last_y_};
}

}  // namespace zorvik
