#pragma once
// The text styles the pages name, as fonts of the toolkit: its default font
// at the body size, larger for headings and smaller for small text.
#include <imgui.h>

namespace zorvik {

enum class TextStyle { Body, Small, Heading, Monospace };

inline constexpr float kBodyTextSize = 13.0f;
inline constexpr float kSmallTextSize = 11.0f;
inline constexpr float kHeadingTextSize = 20.0f;

// Adds one font per style to the atlas; call before the atlas is built.
void install_text_styles(ImGuiIO& io);
// The style's font; the current font when the styles were not installed.
ImFont* text_style_font(TextStyle style);

// A label in a style, in the given colour or the style's default colour.
void styled_label(const char* text, TextStyle style);
void styled_label(const char* text, TextStyle style, ImU32 colour);

}  // namespace zorvik
