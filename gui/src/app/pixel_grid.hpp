#pragma once
// Positions in points put on whole framebuffer pixels, so that what is
// painted there (borders, icons, the pairing code) has sharp edges on any
// display: on a Retina display a point is two pixels, and half a point is a
// whole pixel.
#include <cmath>

#include <imgui.h>

namespace zorvik {

// Framebuffer pixels per point; the framebuffer scales both axes alike.
inline float pixels_per_point() {
  const float scale = ImGui::GetIO().DisplayFramebufferScale.x;
  return std::isfinite(scale) && scale > 0.0f ? scale : 1.0f;
}

inline float round_to_pixel(float points) {
  const float scale = pixels_per_point();
  return std::round(points * scale) / scale;
}

inline float floor_to_pixel(float points) {
  const float scale = pixels_per_point();
  return std::floor(points * scale) / scale;
}

inline ImVec2 round_to_pixel(ImVec2 points) { return ImVec2(round_to_pixel(points.x), round_to_pixel(points.y)); }

// The toolkit blends the edges of what it paints over a point; on a Retina
// display that is two pixels, and a 1-point border on whole pixels comes
// out as a soft band. Blended over one pixel instead, for the current
// window's paint from here to the end of the frame.
inline void blend_edges_over_one_pixel() { ImGui::GetWindowDrawList()->_FringeScale = 1.0f / pixels_per_point(); }

}  // namespace zorvik
