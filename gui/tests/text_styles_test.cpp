#include <algorithm>

#include <gtest/gtest.h>

#include "imgui_frame.hpp"
#include "zorvik/gui/pages.hpp"
#include "zorvik/gui/text_styles.hpp"

namespace zorvik {
namespace {

// The alpha of a glyph's pixels in the atlas, row by row.
std::vector<std::vector<int>> glyph_pixels(const ImFontGlyph& glyph) {
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  atlas.GetTexDataAsAlpha8(&pixels, &width, &height);
  const int x0 = static_cast<int>(glyph.U0 * static_cast<float>(width) + 0.5f);
  const int y0 = static_cast<int>(glyph.V0 * static_cast<float>(height) + 0.5f);
  const int x1 = static_cast<int>(glyph.U1 * static_cast<float>(width) + 0.5f);
  const int y1 = static_cast<int>(glyph.V1 * static_cast<float>(height) + 0.5f);
  std::vector<std::vector<int>> rows;
  for (int y = y0; y < y1; ++y) {
    rows.emplace_back();
    for (int x = x0; x < x1; ++x) rows.back().push_back(pixels[y * width + x]);
  }
  return rows;
}

TEST(TextStyles, EachStyleIsItsOwnFontRasterisedAtItsSize) {
  testing::ImGuiFrames frames;
  struct Case {
    TextStyle style;
    float size;
    bool monospace;
  };
  const Case cases[] = {{TextStyle::Body, kBodyTextSize, false},
                        {TextStyle::Small, kSmallTextSize, false},
                        {TextStyle::Heading, kHeadingTextSize, false},
                        {TextStyle::Monospace, kBodyTextSize, true}};
  for (const Case& c : cases) {
    ImFont* font = text_style_font(c.style);
    ASSERT_NE(font, nullptr);
    // Rasterised at the size it is drawn at, never scaled.
    EXPECT_FLOAT_EQ(font->FontSize, c.size);
    EXPECT_FLOAT_EQ(font->Scale, 1.0f);
    const float narrow = font->FindGlyphNoFallback('i')->AdvanceX;
    const float wide = font->FindGlyphNoFallback('W')->AdvanceX;
    if (c.monospace) {
      EXPECT_FLOAT_EQ(narrow, wide);
    } else {
      EXPECT_LT(narrow, wide) << "proportional";
    }
  }
  EXPECT_EQ(ImGui::GetIO().FontDefault, text_style_font(TextStyle::Body));
}

// On a Retina display (two framebuffer pixels per point) each style is
// rasterised at twice its size and drawn at its size: the glyphs have twice
// the texels, the layout in points is the same as at one pixel per point.
TEST(TextStyles, AtFramebufferScaleTwoEachStyleHasTwiceThePixelsAndTheSameLayout) {
  const char* sample = "Scan with iPad Camera to connect";
  struct Measure {
    float drawn_size;
    float line_width;
    int capital_texels;
  };
  const struct {
    TextStyle style;
    float size;
  } styles[] = {{TextStyle::Body, kBodyTextSize},
                {TextStyle::Small, kSmallTextSize},
                {TextStyle::Heading, kHeadingTextSize},
                {TextStyle::Monospace, kBodyTextSize}};
  const auto measure = [&](float scale) {
    testing::ImGuiFrames frames(scale);
    EXPECT_FLOAT_EQ(ImGui::GetIO().FontGlobalScale, 1.0f / scale);
    EXPECT_FLOAT_EQ(text_styles_scale(ImGui::GetIO()), scale);
    std::vector<Measure> measures;
    frames.frame([&] {
      ImGui::Begin("text");
      for (const auto& s : styles) {
        ImFont* font = text_style_font(s.style);
        ImGui::PushFont(font);
        measures.push_back({ImGui::GetFontSize(), ImGui::CalcTextSize(sample).x,
                            static_cast<int>(glyph_pixels(*font->FindGlyphNoFallback('H')).size())});
        ImGui::PopFont();
      }
      ImGui::End();
    });
    return measures;
  };
  const std::vector<Measure> one = measure(1.0f);
  const std::vector<Measure> two = measure(2.0f);
  ASSERT_EQ(one.size(), std::size(styles));
  ASSERT_EQ(two.size(), std::size(styles));
  for (std::size_t i = 0; i < std::size(styles); ++i) {
    SCOPED_TRACE(static_cast<int>(styles[i].style));
    EXPECT_FLOAT_EQ(one[i].drawn_size, styles[i].size);
    EXPECT_FLOAT_EQ(two[i].drawn_size, styles[i].size);
    EXPECT_NEAR(two[i].line_width, one[i].line_width, 0.01f * one[i].line_width);
    EXPECT_GE(one[i].capital_texels, static_cast<int>(styles[i].size * 0.6f));
    EXPECT_NEAR(two[i].capital_texels, 2 * one[i].capital_texels, 1);
  }
}

TEST(TextStyles, TheAtlasIsBuiltAgainOnlyForAnotherScale) {
  testing::ImGuiFrames frames;
  ImGuiIO& io = ImGui::GetIO();
  EXPECT_FALSE(rescale_text_styles(io, 1.0f));
  ASSERT_TRUE(rescale_text_styles(io, 2.0f));
  EXPECT_FLOAT_EQ(text_styles_scale(io), 2.0f);
  // The styles' fonts are the new atlas's, rasterised for the new scale.
  ASSERT_EQ(io.Fonts->Fonts.Size, 4);
  EXPECT_EQ(io.FontDefault, text_style_font(TextStyle::Body));
  EXPECT_EQ(text_style_font(TextStyle::Heading), io.Fonts->Fonts[2]);
  EXPECT_FLOAT_EQ(text_style_font(TextStyle::Heading)->FontSize, 2.0f * kHeadingTextSize);
  EXPECT_TRUE(io.Fonts->IsBuilt());
  // The box for missing characters is drawn into the new atlas too.
  const ImFontGlyph* box = text_style_font(TextStyle::Small)->FindGlyph(0x4E00);
  EXPECT_EQ(box->Codepoint, 0xFFFDu);
  int ink = 0;
  for (const std::vector<int>& row : glyph_pixels(*box)) ink = std::max(ink, *std::max_element(row.begin(), row.end()));
  EXPECT_GT(ink, 100);
  EXPECT_FALSE(rescale_text_styles(io, 2.0f));
  // 1.75: in floats the inverse of its inverse is not 1.75 exactly; it is
  // the same scale all the same.
  ASSERT_TRUE(rescale_text_styles(io, 1.75f));
  EXPECT_FALSE(rescale_text_styles(io, 1.75f));
  // No usable scale counts as one pixel per point.
  EXPECT_TRUE(rescale_text_styles(io, 0.0f));
  EXPECT_FLOAT_EQ(text_styles_scale(io), 1.0f);
  frames.frame([] {
    ImGui::Begin("text");
    ImGui::TextUnformatted("drawn after the rebuild");
    ImGui::End();
  });
}

TEST(TextStyles, TheSymbolsOfTheLabelsAndTheCommonScriptsHaveGlyphs) {
  testing::ImGuiFrames frames;
  // ⚡ (USB label), ➔ (plot axis), °, ±, µ (telemetry, latency), … and ’
  // (device names), Latin, Greek and Cyrillic letters.
  const ImWchar everywhere[] = {0x26A1, 0x2794, 0x00B0, 0x00B1, 0x00B5, 0x2026, 0x2019, 0x00EB,
                                0x00DF, 0x0152, 0x03A9, 0x03C3, 0x0416, 0x044F, 0x20AC};
  for (TextStyle style : {TextStyle::Body, TextStyle::Small}) {
    ImFont* font = text_style_font(style);
    for (ImWchar c : everywhere) {
      const ImFontGlyph* glyph = font->FindGlyphNoFallback(c);
      ASSERT_NE(glyph, nullptr) << std::hex << c << " in style " << static_cast<int>(style);
      EXPECT_TRUE(glyph->Visible) << std::hex << c;
    }
  }
  // Headings and the monospace pairing URL show the window's own texts.
  for (TextStyle style : {TextStyle::Heading, TextStyle::Monospace}) {
    for (ImWchar c = 0x20; c <= 0xFF; ++c) {
      if (c >= 0x7F && c < 0xA0) continue;
      EXPECT_NE(text_style_font(style)->FindGlyphNoFallback(c), nullptr) << std::hex << c;
    }
    for (ImWchar c : {0x2026, 0x26A1, 0x2794}) EXPECT_NE(text_style_font(style)->FindGlyphNoFallback(c), nullptr);
  }
}

TEST(TextStyles, ACharacterNoFontHasShowsTheMissingGlyphBox) {
  testing::ImGuiFrames frames;
  for (TextStyle style : {TextStyle::Body, TextStyle::Small, TextStyle::Heading, TextStyle::Monospace}) {
    ImFont* font = text_style_font(style);
    // U+4E00 is not in the atlas; the toolkit also shows U+FFFD for invalid
    // UTF-8 and for characters beyond its 16 bits (📋 U+1F4CB).
    EXPECT_EQ(font->FindGlyphNoFallback(0x4E00), nullptr);
    const ImFontGlyph* shown = font->FindGlyph(0x4E00);
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->Codepoint, 0xFFFDu);
    EXPECT_NE(shown, font->FindGlyphNoFallback('?'));
    EXPECT_EQ(font->FindGlyph(0xFFFD), shown);

    // The box: an outline whose inside is empty.
    const std::vector<std::vector<int>> box = glyph_pixels(*shown);
    ASSERT_GE(box.size(), 6u);
    ASSERT_GE(box[0].size(), 4u);
    const std::size_t h = box.size();
    const std::size_t w = box[0].size();
    int edge = 0, inside = 0;
    for (std::size_t y = 0; y < h; ++y) {
      edge = std::max({edge, box[y][0], box[y][w - 1]});
      for (std::size_t x = 2; x + 2 < w; ++x) {
        if (y >= 2 && y + 2 < h) inside = std::max(inside, box[y][x]);
      }
    }
    EXPECT_GT(edge, 100) << "style " << static_cast<int>(style);
    EXPECT_LT(inside, 40) << "style " << static_cast<int>(style);
    // Placed as the font places it: from about a capital's top down past
    // the baseline.
    const ImFontGlyph* capital = font->FindGlyphNoFallback('H');
    EXPECT_NEAR(shown->Y0, capital->Y0, 2.0f);
    EXPECT_GT(shown->Y1, capital->Y1);
    EXPECT_LT(shown->Y1, capital->Y1 + font->FontSize * 0.3f);
  }
}

TEST(PairingCard, TheCopyButtonShowsAClipboardIconBeforeItsText) {
  testing::ImGuiFrames frames;
  ImFont* font = text_style_font(TextStyle::Body);
  const ImVec2 min(600, 400);
  const ImVec2 max(884, 428);
  const CopyLabelLayout layout = copy_label_layout(font, font->FontSize, min, max, "Copy Pairing URL");
  const float text_width = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, "Copy Pairing URL").x;
  // Icon, a space, the text: centred together, the icon about a capital's height.
  EXPECT_GE(layout.icon_max.y - layout.icon_min.y, 10.0f);
  EXPECT_LT(layout.icon_max.x, layout.text_pos.x);
  EXPECT_NEAR(layout.icon_min.x - min.x, max.x - (layout.text_pos.x + text_width), 1.0f);
  EXPECT_NEAR((layout.icon_min.y + layout.icon_max.y) / 2, (min.y + max.y) / 2, 1.0f);

  // Drawn: strokes in the strong colour inside the icon's box.
  ImDrawList* draw = nullptr;
  std::size_t icon_vertices = 0;
  frames.frame([&] {
    ImGui::Begin("button");
    draw = ImGui::GetWindowDrawList();
    const int before = draw->VtxBuffer.Size;
    draw_clipboard_icon(draw, layout.icon_min, layout.icon_max, kStrongTextColour);
    for (int i = before; i < draw->VtxBuffer.Size; ++i) {
      const ImDrawVert& v = draw->VtxBuffer[i];
      if (v.col == kStrongTextColour && v.pos.x >= layout.icon_min.x - 1 && v.pos.x <= layout.icon_max.x + 1 &&
          v.pos.y >= layout.icon_min.y - 1 && v.pos.y <= layout.icon_max.y + 1) {
        ++icon_vertices;
      }
    }
    ImGui::End();
  });
  EXPECT_GT(icon_vertices, 20u);
}

}  // namespace
}  // namespace zorvik
