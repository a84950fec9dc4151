// Pressure Curve Studio: the four named presets and a plot of the curve the
// injector applies now.
#include <algorithm>
#include <array>

#include <imgui.h>

#include "zorvik/gui/pages.hpp"
#include "zorvik/gui/text_styles.hpp"

namespace zorvik {

namespace {

struct PresetChoice {
  const char* label;
  const char* name;
  PressurePreset preset;
};

constexpr std::array<PresetChoice, 4> kPresetChoices{{
    {"Linear", "linear", PressurePreset::Linear},
    {"Soft", "soft", PressurePreset::Soft},
    {"Firm", "firm", PressurePreset::Firm},
    {"S-Curve", "s_curve", PressurePreset::SCurve},
}};

constexpr float kPlotMinWidth = 400.0f;
constexpr float kPlotMinHeight = 200.0f;
constexpr int kCurveSegments = 120;
constexpr ImU32 kPlotFill = rgb(18, 21, 32);
constexpr ImU32 kPlotBorder = rgb(40, 48, 72);
constexpr ImU32 kGrid = rgb(28, 33, 50);
constexpr ImU32 kDiagonal = IM_COL32(255, 255, 255, 30);
constexpr ImU32 kCurve = rgb(0, 230, 118);
constexpr ImU32 kAxisText = rgb(110, 125, 155);
constexpr float kAxisTextSize = 11.0f;

enum class Anchor { LeftTop, LeftBottom, RightBottom, CentreBottom };

// Measures the text at 11 px in the small style's font and shifts the anchor point so that the
// named corner or edge lands on it. For example, a 60×13 label anchored RightBottom at (500, 300)
// is drawn from (440, 287).
void axis_text(ImDrawList* draw, const char* text, Anchor anchor, ImVec2 point) {
  ImFont* font = text_style_font(TextStyle::Small);
  const ImVec2 size = font->CalcTextSizeA(kAxisTextSize, FLT_MAX, 0.0f, text);
  ImVec2 at = point;
  switch (anchor) {
    case Anchor::LeftTop: break;
    case Anchor::LeftBottom: at.y -= size.y; break;
    case Anchor::RightBottom: at.x -= size.x; at.y -= size.y; break;
    case Anchor::CentreBottom: at.x -= size.x * 0.5f; at.y -= size.y; break;
  }
  draw->AddText(font, kAxisTextSize, at, kAxisText, text);
}

}  // namespace

std::vector<ImVec2> pressure_curve_points(const Injector& injector, ImVec2 min, ImVec2 max) {
  const float width = max.x - min.x;
  const float height = max.y - min.y;
  std::vector<ImVec2> points;
  points.reserve(kCurveSegments + 1);
  for (int i = 0; i <= kCurveSegments; ++i) {
    // The last sample is exactly 1.0, so the curve reaches the right edge.
    const float x = i < kCurveSegments ? static_cast<float>(i) / static_cast<float>(kCurveSegments) : 1.0f;
    const float y = injector.apply_pressure_curve(x);
    points.emplace_back(min.x + x * width, max.y - y * height);
  }
  return points;
}

// The preset name is read once, before the buttons. After a click, the plot below already uses the
// new curve this frame, but the highlight follows only on the next frame.
void show_pressure_curve_studio(ControlCenterApp& app) {
  ImGui::Dummy(ImVec2(0.0f, 6.0f));
  styled_label("Pressure Calibration Studio", TextStyle::Heading);
  ImGui::Dummy(ImVec2(0.0f, 8.0f));

  const std::string current = app.injector->pressure_preset_name();
  ImGui::TextUnformatted("Preset:");
  for (const PresetChoice& choice : kPresetChoices) {
    ImGui::SameLine();
    const ImVec2 size = ImGui::CalcTextSize(choice.label);
    // Giving the label's own size keeps the selectable from spanning the full width, so SameLine
    // can lay the four side by side.
    if (ImGui::Selectable(choice.label, current == choice.name, ImGuiSelectableFlags_None, size)) {
      app.injector->set_pressure_preset(choice.preset, std::nullopt, std::nullopt);
    }
  }
  ImGui::Dummy(ImVec2(0.0f, 10.0f));

  const ImVec2 available = ImGui::GetContentRegionAvail();
  // The plot is never smaller than 400×200, even when less room is left.
  const ImVec2 size(std::max(available.x - 4.0f, kPlotMinWidth), std::max(available.y - 8.0f, kPlotMinHeight));
  // Taken before Dummy, which moves the cursor past the reserved area.
  const ImVec2 p0 = ImGui::GetCursorScreenPos();
  // Reacts to nothing but hovering.
  ImGui::Dummy(size);
  const ImVec2 p1(p0.x + size.x, p0.y + size.y);

  ImDrawList* draw = ImGui::GetWindowDrawList();
  // Passing true intersects with the window's clip, so nothing drawn below spills outside the plot
  // or the window.
  draw->PushClipRect(p0, p1, true);
  draw->AddRectFilled(p0, p1, kPlotFill, 8.0f);
  // The stroke lies on the pixels just outside the edge (the toolkit strokes
  // half a pixel inside the rectangle given); the clip keeps only what falls
  // inside.
  draw->AddRect(ImVec2(p0.x - 1.0f, p0.y - 1.0f), ImVec2(p1.x + 1.0f, p1.y + 1.0f), kPlotBorder, 8.0f, 0, 1.0f);
  // Grid lines at the quarters of both axes.
  for (float f : {0.25f, 0.5f, 0.75f}) {
    draw->AddLine(ImVec2(p0.x + f * size.x, p0.y), ImVec2(p0.x + f * size.x, p1.y), kGrid, 1.0f);
    draw->AddLine(ImVec2(p0.x, p0.y + f * size.y), ImVec2(p1.x, p0.y + f * size.y), kGrid, 1.0f);
  }
  // Reference line from 0% to 100% for output equal to input.
  draw->AddLine(ImVec2(p0.x, p1.y), ImVec2(p1.x, p0.y), kDiagonal, 1.0f);
  const std::vector<ImVec2> points = pressure_curve_points(*app.injector, p0, p1);
  // Joins the 121 samples with 120 line segments.
  for (std::size_t k = 1; k < points.size(); ++k) draw->AddLine(points[k - 1], points[k], kCurve, 2.5f);
  axis_text(draw, "Output: 100%", Anchor::LeftTop, ImVec2(p0.x + 10.0f, p0.y + 8.0f));
  axis_text(draw, "0%", Anchor::LeftBottom, ImVec2(p0.x + 10.0f, p1.y - 10.0f));
  axis_text(draw, "Input: 100%", Anchor::RightBottom, ImVec2(p1.x - 10.0f, p1.y - 10.0f));
  axis_text(draw, "Apple Pencil Applied Force  \xE2\x9E\x94", Anchor::CentreBottom,
            ImVec2((p0.x + p1.x) * 0.5f, p1.y - 10.0f));
  // Must pair with the PushClipRect above, or later widgets in the window stay clipped to the
  // plot.
  draw->PopClipRect();
}

}  // namespace zorvik
