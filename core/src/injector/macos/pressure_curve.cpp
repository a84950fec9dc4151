/*
 * Shapes raw pen pressure through a cubic Bézier curve that runs from (0,0) to (1,1), with two
 * control points taken from a preset or from custom points. Evaluation first solves for the curve
 * parameter whose x equals the input, using Newton steps, and then returns that parameter's y. The
 * Linear preset skips the curve and returns the clamped input.
 */
#include "zorvik/core/pressure_curve.hpp"

#include <cmath>

namespace zorvik {

namespace {

constexpr float kNewtonTolerance = 0.0001f;
constexpr float kFlatSlope = 0.000001f;
constexpr int kMaxNewtonSteps = 8;

// NaN compares false everywhere, so it is turned into 0 explicitly.
float clamp_unit(float v) {
  if (std::isnan(v)) return 0.0f;
  if (v < 0.0f) return 0.0f;
  if (v > 1.0f) return 1.0f;
  return v;
}

// One coordinate of a cubic Bézier with end values 0 and 1. Example: t 0.5, c1 0.1 and c2 0.4 give
// 0.0375 + 0.15 + 0.125 = 0.3125.
float bezier(float t, float c1, float c2) {
  const float u = 1.0f - t;
  return 3.0f * u * u * t * c1 + 3.0f * u * t * t * c2 + t * t * t;
}

// Derivative of bezier with respect to t, used as the Newton step's slope.
float bezier_slope(float t, float c1, float c2) {
  const float u = 1.0f - t;
  return 3.0f * u * u * c1 + 6.0f * u * t * (c2 - c1) + 3.0f * t * t * (1.0f - c2);
}

}  // namespace

std::string_view pressure_preset_name(PressurePreset preset) {
  switch (preset) {
    case PressurePreset::Linear: return "linear";
    case PressurePreset::Soft: return "soft";
    case PressurePreset::Firm: return "firm";
    case PressurePreset::SCurve: return "s_curve";
    case PressurePreset::Custom: return "custom";
  }
  // A preset value outside the switch gets an empty name.
  return {};
}

PressureCurve pressure_curve_for(PressurePreset preset, std::optional<PressurePoint> p1,
                                 std::optional<PressurePoint> p2) {
  switch (preset) {
    case PressurePreset::Linear: return {0.25f, 0.25f, 0.75f, 0.75f, PressurePreset::Linear};
    case PressurePreset::Soft: return {0.1f, 0.4f, 0.4f, 0.8f, PressurePreset::Soft};
    case PressurePreset::Firm: return {0.6f, 0.2f, 0.9f, 0.6f, PressurePreset::Firm};
    case PressurePreset::SCurve: return {0.4f, 0.1f, 0.6f, 0.9f, PressurePreset::SCurve};
    case PressurePreset::Custom: {
      // A missing custom point defaults to a point on the diagonal.
      const PressurePoint a = p1.value_or(PressurePoint{0.25f, 0.25f});
      const PressurePoint b = p2.value_or(PressurePoint{0.75f, 0.75f});
      return {a.x, a.y, b.x, b.y, PressurePreset::Custom};
    }
  }
  // A code outside the table: fall back to the neutral curve.
  return {};
}

float evaluate_pressure_curve(const PressureCurve& curve, float input) {
  // Infinity is rejected here; NaN is also caught, by the same isfinite test.
  if (!std::isfinite(input)) return 0.0f;
  const float x = clamp_unit(input);
  if (curve.preset == PressurePreset::Linear) return x;
  if (x <= 0.0f) return 0.0f;
  if (x >= 1.0f) return 1.0f;

  // The input is the starting guess; there are at most eight steps, stopping once x is within
  // 0.0001 or the slope is nearly flat. Each step clamps t to 0..1.
  float t = x;
  for (int step = 0; step < kMaxNewtonSteps; ++step) {
    const float e = bezier(t, curve.x1, curve.x2) - x;
    if (std::fabs(e) < kNewtonTolerance) break;
    const float d = bezier_slope(t, curve.x1, curve.x2);
    if (std::fabs(d) < kFlatSlope) break;
    t = clamp_unit(t - e / d);
  }
  // Custom points are stored unclamped; absurd ones could drive the result to
  // NaN, which must never reach a posted event.
  return clamp_unit(bezier(t, curve.y1, curve.y2));
}

}  // namespace zorvik
