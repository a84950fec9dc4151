#pragma once
// The pressure curve: a cubic Bézier from (0,0) to (1,1) with two control points.
#include <cstdint>
#include <optional>
#include <string_view>

namespace zorvik {

enum class PressurePreset : std::uint8_t {
  Linear = 0,
  Soft = 1,
  Firm = 2,
  SCurve = 3,
  Custom = 4,
};

struct PressurePoint {
  float x = 0.0f;
  float y = 0.0f;
};

struct PressureCurve {
  float x1 = 0.25f;
  float y1 = 0.25f;
  float x2 = 0.75f;
  float y2 = 0.75f;
  PressurePreset preset = PressurePreset::Linear;
};

// "linear", "soft", "firm", "s_curve", "custom".
std::string_view pressure_preset_name(PressurePreset preset);

// The control points a preset fixes; p1/p2 are used by Custom only.
PressureCurve pressure_curve_for(PressurePreset preset, std::optional<PressurePoint> p1 = std::nullopt,
                                 std::optional<PressurePoint> p2 = std::nullopt);

// Pure evaluation; allocates nothing, at most eight Newton steps.
float evaluate_pressure_curve(const PressureCurve& curve, float input);

}  // namespace zorvik
