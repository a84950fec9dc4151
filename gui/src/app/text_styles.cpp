#include "zorvik/gui/text_styles.hpp"

namespace zorvik {

namespace {
ImFont* fonts[4] = {nullptr, nullptr, nullptr, nullptr};

ImFont* add_default_font(ImGuiIO& io, float size) {
  ImFontConfig config;
  config.SizePixels = size;
  // Latin-1 covers the degree, plus-minus and micro signs the pages show.
  return io.Fonts->AddFontDefault(&config);
}
}  // namespace

void install_text_styles(ImGuiIO& io) {
  fonts[static_cast<int>(TextStyle::Body)] = add_default_font(io, kBodyTextSize);
  fonts[static_cast<int>(TextStyle::Monospace)] = fonts[static_cast<int>(TextStyle::Body)];
  fonts[static_cast<int>(TextStyle::Small)] = add_default_font(io, kSmallTextSize);
  fonts[static_cast<int>(TextStyle::Heading)] = add_default_font(io, kHeadingTextSize);
  io.FontDefault = fonts[static_cast<int>(TextStyle::Body)];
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
