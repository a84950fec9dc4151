#include "zorvik/gui/text_styles.hpp"

#include <cmath>
#include <span>
#include <vector>

#include <stb_truetype.h>

#include "embedded_fonts.hpp"

namespace zorvik {

namespace {

ImFont* fonts[4] = {nullptr, nullptr, nullptr, nullptr};

// What the body and small styles show, the window's texts and what clients
// send as device names: Latin,
// Greek and Cyrillic, punctuation, currency, letter-like symbols, arrows and
// the symbols of the labels (the degree, plus-minus and micro signs are in
// Latin-1; the high-voltage sign and the heavy arrow are named). U+FFFD is
// left out: it becomes the missing-glyph box below.
constexpr ImWchar kGlyphRanges[] = {
    0x0020, 0x024F,  // Basic Latin, Latin-1, Latin Extended-A and -B
    0x0370, 0x03FF,  // Greek
    0x0400, 0x052F,  // Cyrillic and its supplement
    0x1E00, 0x1EFF,  // Latin Extended Additional
    0x2000, 0x206F,  // General Punctuation
    0x20A0, 0x20BF,  // Currency symbols
    0x2100, 0x214F,  // Letter-like symbols
    0x2190, 0x21FF,  // Arrows
    0x26A1, 0x26A1,  // high voltage sign
    0x2794, 0x2794,  // heavy wide-headed rightwards arrow
    0,
};
// Headings and the monospace URL show only the window's own texts: Latin-1,
// punctuation and the two symbols keep the atlas small.
constexpr ImWchar kOwnTextRanges[] = {
    0x0020, 0x00FF, 0x2000, 0x206F, 0x26A1, 0x26A1, 0x2794, 0x2794, 0,
};

// ImGui shows U+FFFD for what it cannot show: a character the atlas lacks,
// one beyond its 16-bit characters, or invalid UTF-8. It gets the font's own
// missing-glyph box (glyph 0), so nothing turns silently into another
// character.
constexpr ImWchar kMissingGlyph = 0xFFFD;

struct MissingGlyphBox {
  ImFont* font;
  stbtt_fontinfo info;
  float scale;
  int rect;
  int offset_y;
};
std::vector<MissingGlyphBox> missing_boxes;

ImFont* add_font(ImFontAtlas& atlas, std::span<const unsigned char> file, float size, const ImWchar* ranges) {
  ImFontConfig config;
  // The bytes are the program's own and outlive the atlas.
  config.FontDataOwnedByAtlas = false;
  ImFont* font = atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(file.data()), static_cast<int>(file.size()),
                                            size, &config, ranges);
  if (!font) return nullptr;

  MissingGlyphBox box{font, {}, 0.0f, -1, 0};
  if (!stbtt_InitFont(&box.info, file.data(), stbtt_GetFontOffsetForIndex(file.data(), 0))) return font;
  // The scale the atlas rasterises with.
  box.scale = stbtt_ScaleForPixelHeight(&box.info, size);
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  stbtt_GetGlyphBitmapBox(&box.info, 0, box.scale, box.scale, &x0, &y0, &x1, &y1);
  int advance = 0, left_bearing = 0;
  stbtt_GetGlyphHMetrics(&box.info, 0, &advance, &left_bearing);
  if (x1 <= x0 || y1 <= y0) return font;
  box.offset_y = y0;
  box.rect = atlas.AddCustomRectFontGlyph(font, kMissingGlyph, x1 - x0, y1 - y0,
                                          std::round(static_cast<float>(advance) * box.scale),
                                          ImVec2(static_cast<float>(x0), static_cast<float>(y0)));
  missing_boxes.push_back(box);
  return font;
}

// Draws each font's glyph 0 into its place in the built atlas and sets it on
// the font's baseline, which the atlas knows only once built.
void draw_missing_glyph_boxes(ImFontAtlas& atlas) {
  for (MissingGlyphBox& box : missing_boxes) {
    const ImFontAtlasCustomRect* rect = atlas.GetCustomRectByIndex(box.rect);
    if (!rect || !rect->IsPacked() || !atlas.TexPixelsAlpha8) continue;
    stbtt_MakeGlyphBitmap(&box.info, atlas.TexPixelsAlpha8 + rect->Y * atlas.TexWidth + rect->X, rect->Width,
                          rect->Height, atlas.TexWidth, box.scale, box.scale, 0);
    const float baseline = std::round(box.font->Ascent);
    for (ImFontGlyph& glyph : box.font->Glyphs) {
      if (glyph.Codepoint != kMissingGlyph) continue;
      glyph.Y0 = baseline + static_cast<float>(box.offset_y);
      glyph.Y1 = glyph.Y0 + static_cast<float>(rect->Height);
    }
  }
  missing_boxes.clear();
}

float usable_scale(float scale) { return std::isfinite(scale) && scale > 0.0f ? scale : 1.0f; }

}  // namespace

void install_text_styles(ImGuiIO& io, float scale) {
  scale = usable_scale(scale);
  ImFontAtlas& atlas = *io.Fonts;
  const std::span<const unsigned char> sans = embedded_sans_font();
  // Each glyph gets the framebuffer's pixels; the toolkit draws the fonts
  // scaled back to their sizes in points, so layout does not change.
  fonts[static_cast<int>(TextStyle::Body)] = add_font(atlas, sans, kBodyTextSize * scale, kGlyphRanges);
  fonts[static_cast<int>(TextStyle::Small)] = add_font(atlas, sans, kSmallTextSize * scale, kGlyphRanges);
  fonts[static_cast<int>(TextStyle::Heading)] = add_font(atlas, sans, kHeadingTextSize * scale, kOwnTextRanges);
  fonts[static_cast<int>(TextStyle::Monospace)] =
      add_font(atlas, embedded_mono_font(), kBodyTextSize * scale, kOwnTextRanges);
  io.FontDefault = fonts[static_cast<int>(TextStyle::Body)];
  io.FontGlobalScale = 1.0f / scale;
  atlas.Build();
  draw_missing_glyph_boxes(atlas);
}

float text_styles_scale(const ImGuiIO& io) { return 1.0f / io.FontGlobalScale; }

bool rescale_text_styles(ImGuiIO& io, float scale) {
  scale = usable_scale(scale);
  // Within rounding: 1 / (1 / scale) need not give back the scale exactly.
  if (std::abs(scale - text_styles_scale(io)) < 1e-3f) return false;
  io.Fonts->Clear();
  install_text_styles(io, scale);
  return true;
}

ImFont* text_style_font(TextStyle style) {
  ImFont* font = fonts[static_cast<int>(style)];
  return font ? font : ImGui::GetFont();
}

void styled_label(const char* text, TextStyle style) {
  ImGui::PushFont(text_style_font(style));
  ImGui::TextUnformatted(text);
  ImGui::PopFont();
}

void styled_label(const char* text, TextStyle style, ImU32 colour) {
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  styled_label(text, style);
  ImGui::PopStyleColor();
}

}  // namespace zorvik
