#pragma once
// The text styles the pages name, as fonts of the toolkit: DejaVu Sans at the
// body size, larger for headings and smaller for small text, and DejaVu Sans
// Mono for monospace, each rasterised at its own size in framebuffer pixels
// (twice the size in points on a Retina display).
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

// Adds one font per style to the atlas, rasterised at `scale` (framebuffer
// pixels per point) times its size, and builds it; the fonts are drawn at
// their sizes in points (io.FontGlobalScale is 1 / scale). Call once, before
// the renderer uploads the atlas.
void install_text_styles(ImGuiIO& io, float scale = 1.0f);
// The framebuffer scale the installed styles were rasterised for.
float text_styles_scale(const ImGuiIO& io);
// Builds the atlas again for another framebuffer scale (the window moved to
// a display of another density); true when it did, and the renderer must
// then upload the atlas again. Between frames only.
bool rescale_text_styles(ImGuiIO& io, float scale);
// The style's font; the current font when the styles were not installed.
ImFont* text_style_font(TextStyle style);

// A label in a style, in the given colour or the style's default colour.
void styled_label(const char* text, TextStyle style);
void styled_label(const char* text, TextStyle style, ImU32 colour);

}  // namespace zorvik
