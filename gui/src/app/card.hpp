#pragma once
// A framed group: a rounded rectangle with a fill and a border, whose
// content is inset by a margin and which spans the width it is given.
#include <imgui.h>

namespace zorvik {

struct CardStyle {
  ImU32 fill;
  float border_width;
  ImU32 border;
  float margin_x;
  float margin_y;
  float min_content_height;
};

inline constexpr float kCardRounding = 8.0f;

// Strokes the rounded rectangle min–max (whole pixels) with a border of
// `width` lying inside its edge.
void stroke_inside(ImDrawList* draw, ImVec2 min, ImVec2 max, ImU32 colour, float width);

class Card {
 public:
  // Starts the card at the cursor, `outer_width` wide.
  Card(const CardStyle& style, float outer_width);
  ~Card();
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;

  float content_width() const { return content_width_; }

 private:
  CardStyle style_;
  ImVec2 start_;
  float outer_width_;
  float content_width_;
};

}  // namespace zorvik
