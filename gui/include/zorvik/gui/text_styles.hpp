#pragma once
// The text styles the pages name, as fonts of the toolkit: DejaVu Sans at the
// body size, larger for headings and smaller for small text, and DejaVu Sans
// Mono for monospace, each rasterised at its own size.
#include <imgui.h>

namespace zorvik {

enum class TextStyle { Body, Small, Heading, Monospace };

inline constexpr float kBodyTextSize = 13.0f;
inline constexpr float kSmallTextSize = 11.0f;
inline constexpr float kHeadingTextSize = 20.0f;

// The dark style has a single text colour, pure white, so "strong" would be
// indistinguishable from body text: body text is a light grey and strong
// text (emphasised headings, the pairing button) pure white.
inline constexpr ImU32 kBodyTextColour = IM_COL32(210, 210, 210, 255);
inline constexpr ImU32 kStrongTextColour = IM_COL32(255, 255, 255, 255);

// Adds one font per style to the atlas and builds it; call once, before the
// renderer uploads the atlas.
void install_text_styles(ImGuiIO& io);
// The style's font; the current font when the styles were not installed.
ImFont* text_style_font(TextStyle style);

// A label in a style, in the given colour or the style's default colour.
void styled_label(const char* text, TextStyle style);
void styled_label(const char* text, TextStyle style, ImU32 colour);

}  // namespace zorvik
