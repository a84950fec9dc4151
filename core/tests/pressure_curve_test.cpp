/*
 * Tests the pressure curves. Evaluation clamps its input and output to 0..1 and turns non-finite
 * input into 0. Every preset keeps both end points and matches known figures to within 0.001.
 * Custom points replace the preset's points only for the Custom preset. The last test drives the
 * same curves through MockInjector, whose preset starts as linear and changes with each
 * set_pressure_preset call.
 */
#include "zorvik/core/pressure_curve.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "zorvik/core/mock_injector.hpp"

namespace zorvik {
namespace {

// Non-finite inputs: the linear test expects NaN, +infinity and -infinity each to give 0, and the
// end-point test expects NaN to give 0 for every preset.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(PressureCurve, LinearClampsAndZeroesNonFinite) {
  const PressureCurve linear = pressure_curve_for(PressurePreset::Linear);
  struct Case {
    float input;
    float expected;
  };
  // Above 1 clamps to 1 and below 0 to 0, but +infinity gives 0, not 1: non-finite input counts as
  // no pressure rather than being clamped.
  for (const Case& c : {Case{0.3f, 0.3f}, Case{1.5f, 1.0f}, Case{-0.2f, 0.0f}, Case{kNaN, 0.0f},
                        Case{kInf, 0.0f}, Case{-kInf, 0.0f}}) {
    EXPECT_EQ(evaluate_pressure_curve(linear, c.input), c.expected) << c.input;
  }
}

TEST(PressureCurve, EveryPresetKeepsTheEndPoints) {
  for (auto preset : {PressurePreset::Linear, PressurePreset::Soft, PressurePreset::Firm,
                      PressurePreset::SCurve, PressurePreset::Custom}) {
    const PressureCurve curve = pressure_curve_for(preset);
    EXPECT_EQ(evaluate_pressure_curve(curve, 0.0f), 0.0f) << pressure_preset_name(preset);
    EXPECT_EQ(evaluate_pressure_curve(curve, 1.0f), 1.0f) << pressure_preset_name(preset);
    EXPECT_EQ(evaluate_pressure_curve(curve, kNaN), 0.0f) << pressure_preset_name(preset);
    // An input past the top end, such as 2.0, must give exactly 1 for every preset, Custom
    // included.
    EXPECT_EQ(evaluate_pressure_curve(curve, 2.0f), 1.0f) << pressure_preset_name(preset);
  }
}

TEST(PressureCurve, PresetFigures) {
  struct Case {
    PressurePreset preset;
    float input;
    float expected;
  };
  // Firm at 0.5 gives 0.256 and Soft gives 0.744, which sum to 1, and SCurve passes 0.5 through
  // unchanged. Custom with no points lies on the diagonal, so 0.5 and 0.2 come back unchanged.
  for (const Case& c : {Case{PressurePreset::Soft, 0.5f, 0.744f}, Case{PressurePreset::Firm, 0.5f, 0.256f},
                        Case{PressurePreset::SCurve, 0.25f, 0.164f},
                        Case{PressurePreset::SCurve, 0.5f, 0.5f}, Case{PressurePreset::Soft, 0.25f, 0.503f},
                        Case{PressurePreset::Custom, 0.5f, 0.5f}, Case{PressurePreset::Custom, 0.2f, 0.2f}}) {
    EXPECT_NEAR(evaluate_pressure_curve(pressure_curve_for(c.preset), c.input), c.expected, 0.001f)
        << pressure_preset_name(c.preset) << " at " << c.input;
  }
}

TEST(PressureCurve, PresetTableAndNames) {
  const PressureCurve soft = pressure_curve_for(PressurePreset::Soft);
  // Soft's control points are (0.1, 0.4) and (0.4, 0.8), compared exactly.
  EXPECT_EQ(soft.x1, 0.1f);
  EXPECT_EQ(soft.y1, 0.4f);
  EXPECT_EQ(soft.x2, 0.4f);
  EXPECT_EQ(soft.y2, 0.8f);
  EXPECT_EQ(pressure_preset_name(PressurePreset::Linear), "linear");
  EXPECT_EQ(pressure_preset_name(PressurePreset::Soft), "soft");
  EXPECT_EQ(pressure_preset_name(PressurePreset::Firm), "firm");
  EXPECT_EQ(pressure_preset_name(PressurePreset::SCurve), "s_curve");
  EXPECT_EQ(pressure_preset_name(PressurePreset::Custom), "custom");
}

TEST(PressureCurve, CustomPointsAreDecidedIndependentlyAndStoredUnclamped) {
  // Only the second point is given, so the first falls back to (0.25, 0.25). The second is stored
  // as passed, even outside 0..1.
  const PressureCurve only_p2 = pressure_curve_for(PressurePreset::Custom, std::nullopt, PressurePoint{1.5f, -0.5f});
  EXPECT_EQ(only_p2.x1, 0.25f);
  EXPECT_EQ(only_p2.y1, 0.25f);
  EXPECT_EQ(only_p2.x2, 1.5f);
  EXPECT_EQ(only_p2.y2, -0.5f);
  EXPECT_EQ(only_p2.preset, PressurePreset::Custom);
  // Points are ignored by every other preset.
  const PressureCurve soft = pressure_curve_for(PressurePreset::Soft, PressurePoint{0.9f, 0.9f}, PressurePoint{0.9f, 0.9f});
  EXPECT_EQ(soft.x1, 0.1f);
}

TEST(PressureCurve, AbsurdCustomPointsStillGiveAPressureInRange) {
  // The control points here are infinite, NaN, huge, or sit on the end points. For inputs strictly
  // inside the range, evaluation must still give a finite result in 0..1.
  for (const PressureCurve& curve :
       {pressure_curve_for(PressurePreset::Custom, PressurePoint{kInf, 0.5f}, PressurePoint{0.5f, kNaN}),
        pressure_curve_for(PressurePreset::Custom, PressurePoint{1e30f, -1e30f}, PressurePoint{-1e30f, 1e30f}),
        pressure_curve_for(PressurePreset::Custom, PressurePoint{0.0f, 0.0f}, PressurePoint{1.0f, 1.0f})}) {
    for (float input : {0.01f, 0.25f, 0.5f, 0.75f, 0.99f}) {
      const float out = evaluate_pressure_curve(curve, input);
      EXPECT_TRUE(std::isfinite(out));
      EXPECT_GE(out, 0.0f);
      EXPECT_LE(out, 1.0f);
    }
  }
}

TEST(PressureCurve, InjectorStoresPresetAndAppliesIt) {
  MockInjector injector;
  EXPECT_EQ(injector.pressure_preset_name(), "linear");
  // The default linear curve passes 0.3 through exactly.
  EXPECT_EQ(injector.apply_pressure_curve(0.3f), 0.3f);

  injector.set_pressure_preset(PressurePreset::Soft, std::nullopt, std::nullopt);
  EXPECT_EQ(injector.pressure_preset_name(), "soft");
  // This is the same figure as Soft at 0.25 in PresetFigures, so the injector applies the table
  // curve.
  EXPECT_NEAR(injector.apply_pressure_curve(0.25f), 0.503f, 0.001f);

  // Custom with no points takes the diagonal defaults, so 0.5 maps to 0.5 within a tighter 0.0001.
  injector.set_pressure_preset(PressurePreset::Custom, std::nullopt, std::nullopt);
  EXPECT_EQ(injector.pressure_preset_name(), "custom");
  EXPECT_NEAR(injector.apply_pressure_curve(0.5f), 0.5f, 0.0001f);
}

}  // namespace
}  // namespace zorvik
