/*
 * Tests two page helpers: the label text for a display, and the polyline of the pressure curve in
 * the curve studio, computed from a mock injector set to a preset.
 */
#include <gtest/gtest.h>

#include "imgui_frame.hpp"
#include "zorvik/core/mock_injector.hpp"
#include "zorvik/gui/pages.hpp"

namespace zorvik {
namespace {

TEST(DisplayMapping, LabelsNameTheDisplayAndMarkTheMainOne) {
  // Index 0 is shown as Display 1, and a display that is not primary still ends with a space.
  EXPECT_EQ(display_label(DisplayInfo{0, "", 0, 0, 1920, 1080, false}), "Display 1 (1920x1080) ");
  EXPECT_EQ(display_label(DisplayInfo{1, "", 1920, 0, 2560, 1440, true}), "Display 2 (2560x1440) [Primary]");
}

TEST(PressureCurveStudio, SamplesReachTheRightEdgeAndLinearLiesOnTheDiagonal) {
  MockInjector injector;
  injector.set_pressure_preset(PressurePreset::Linear, std::nullopt, std::nullopt);
  const ImVec2 min(100, 50);
  const ImVec2 max(500, 250);
  const std::vector<ImVec2> points = pressure_curve_points(injector, min, max);
  // There are 121 samples from the left edge to the right. Screen y grows downward, so zero output
  // lies at max.y and a larger output has a smaller y.
  ASSERT_EQ(points.size(), 121u);
  EXPECT_FLOAT_EQ(points.front().x, 100.0f);
  EXPECT_FLOAT_EQ(points.back().x, 500.0f);
  for (const ImVec2& p : points) {
    // The diagonal from (x0, y1) to (x1, y0).
    const float along = (p.x - min.x) / (max.x - min.x);
    EXPECT_NEAR(p.y, max.y - along * (max.y - min.y), 1e-3f);
  }
  injector.set_pressure_preset(PressurePreset::Soft, std::nullopt, std::nullopt);
  const std::vector<ImVec2> soft = pressure_curve_points(injector, min, max);
  EXPECT_LT(soft[60].y, points[60].y) << "a soft curve lies above the diagonal";
  // Full input reaches full output, the top edge min.y.
  EXPECT_NEAR(soft.back().y, min.y, 1e-3f);
}

}  // namespace
}  // namespace zorvik
