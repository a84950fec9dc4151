#include "card.hpp"

#include <algorithm>
#include <cmath>

#include "pixel_grid.hpp"

namespace zorvik {

void stroke_inside(ImDrawList* draw, ImVec2 min, ImVec2 max, ImU32 colour, float width) {
  // The toolkit strokes a rectangle half a pixel inside the one it is given,
  // which centres a 1-wide stroke on the edge pixels; a wider stroke moves
  // further in so that it still starts at the edge.
  const float in = (width - 1.0f) * 0.5f;
  draw->AddRect(ImVec2(min.x + in, min.y + in), ImVec2(max.x - in, max.y - in), colour, kCardRounding, 0, width);
}

Card::Card(const CardStyle& style, float outer_width)
    : style_(style),
      // On whole pixels, so that a 1-point border is whole pixels of its colour.
      start_(floor_to_pixel(ImGui::GetCursorScreenPos().x), floor_to_pixel(ImGui::GetCursorScreenPos().y)),
      outer_width_(round_to_pixel(outer_width)),
      content_width_(std::max(0.0f, outer_width_ - 2.0f * (style.margin_x + style.border_width))) {
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // The frame is painted after the content is known, underneath it.
  draw->ChannelsSplit(2);
  draw->ChannelsSetCurrent(1);
  const float inset_x = style.border_width + style.margin_x;
  const float inset_y = style.border_width + style.margin_y;
  ImGui::SetCursorScreenPos(ImVec2(start_.x + inset_x, start_.y + inset_y));
  ImGui::BeginGroup();
  ImGui::PushTextWrapPos(ImGui::GetCursorPos().x + content_width_);
}

Card::~Card() {
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  const float content_height = std::max(ImGui::GetItemRectSize().y, style_.min_content_height);
  const float inset_y = style_.border_width + style_.margin_y;
  const ImVec2 end(start_.x + outer_width_, round_to_pixel(start_.y + content_height + 2.0f * inset_y));

  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->ChannelsSetCurrent(0);
  draw->AddRectFilled(start_, end, style_.fill, kCardRounding);
  if (style_.border_width > 0.0f) stroke_inside(draw, start_, end, style_.border, style_.border_width);
  draw->ChannelsMerge();

  ImGui::SetCursorScreenPos(start_);
  ImGui::Dummy(ImVec2(outer_width_, end.y - start_.y));
}

}  // namespace zorvik
