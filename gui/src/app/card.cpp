#include "card.hpp"

#include <algorithm>

namespace zorvik {

Card::Card(const CardStyle& style, float outer_width)
    : style_(style),
      start_(ImGui::GetCursorScreenPos()),
      outer_width_(outer_width),
      content_width_(std::max(0.0f, outer_width - 2.0f * (style.margin_x + style.border_width))) {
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
  const ImVec2 end(start_.x + outer_width_, start_.y + content_height + 2.0f * inset_y);

  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->ChannelsSetCurrent(0);
  draw->AddRectFilled(start_, end, style_.fill, kCardRounding);
  if (style_.border_width > 0.0f) {
    const float half = style_.border_width * 0.5f;
    draw->AddRect(ImVec2(start_.x + half, start_.y + half), ImVec2(end.x - half, end.y - half), style_.border,
                  kCardRounding, 0, style_.border_width);
  }
  draw->ChannelsMerge();

  ImGui::SetCursorScreenPos(start_);
  ImGui::Dummy(ImVec2(outer_width_, end.y - start_.y));
}

}  // namespace zorvik
