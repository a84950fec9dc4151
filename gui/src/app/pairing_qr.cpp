// The pairing card: the address a tablet on the same network scans, as a
// QR code, as text and through a copy button.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>

#include "pixel_grid.hpp"
#include "zorvik/gui/pages.hpp"
#include "zorvik/gui/qr_image.hpp"
#include "zorvik/gui/text_styles.hpp"

namespace zorvik {

namespace {

constexpr float kQrSide = 165.0f;
constexpr float kCopyButtonHeight = 28.0f;
constexpr ImU32 kHintColour = rgb(160, 170, 190);
constexpr ImU32 kUrlColour = rgb(66, 165, 245);

// Places the next item of `item_width` centred in the column, on whole
// pixels: an odd leftover width would put the code's modules on half pixels.
void centre_next(float column_left, float column_width, float item_width) {
  ImGui::SetCursorScreenPos(round_to_pixel(
      ImVec2(column_left + std::max(0.0f, (column_width - item_width) * 0.5f), ImGui::GetCursorScreenPos().y)));
}

void space(float points) { ImGui::Dummy(ImVec2(0.0f, points)); }

constexpr const char* kCopyLabel = "Copy Pairing URL";

}  // namespace

CopyLabelLayout copy_label_layout(ImFont* font, float font_size, ImVec2 min, ImVec2 max, const char* text) {
  // The icon stands where the emoji would: about as tall as a capital, as
  // wide as a narrow glyph, a space before the text.
  const float icon_height = round_to_pixel(font_size * 0.92f);
  const float icon_width = round_to_pixel(icon_height * 0.78f);
  const float gap = font->CalcTextSizeA(font_size, FLT_MAX, 0.0f, " ").x;
  const ImVec2 text_size = font->CalcTextSizeA(font_size, FLT_MAX, 0.0f, text);
  const float total = icon_width + gap + text_size.x;
  const float x = round_to_pixel((min.x + max.x - total) * 0.5f);
  const float centre_y = (min.y + max.y) * 0.5f;
  CopyLabelLayout layout;
  layout.icon_min = ImVec2(x, round_to_pixel(centre_y - icon_height * 0.5f));
  layout.icon_max = ImVec2(x + icon_width, layout.icon_min.y + icon_height);
  layout.text_pos = ImVec2(x + icon_width + gap, round_to_pixel(centre_y - text_size.y * 0.5f));
  return layout;
}

void draw_clipboard_icon(ImDrawList* draw, ImVec2 min, ImVec2 max, ImU32 colour) {
  const float w = max.x - min.x;
  const float h = max.y - min.y;
  // The board, outlined, below the clip.
  const ImVec2 board_min(min.x, min.y + round_to_pixel(h * 0.12f));
  draw->AddRect(board_min, max, colour, 1.5f, 0, 1.0f);
  // The clip across the top edge, filled.
  const float clip_w = round_to_pixel(w * 0.5f);
  const ImVec2 clip_min(round_to_pixel(min.x + (w - clip_w) * 0.5f), min.y);
  draw->AddRectFilled(clip_min, ImVec2(clip_min.x + clip_w, min.y + round_to_pixel(h * 0.28f)), colour, 1.0f);
  // Three lines of writing on the paper.
  for (float f : {0.48f, 0.64f, 0.80f}) {
    const float y = round_to_pixel(min.y + h * f);
    draw->AddLine(ImVec2(min.x + 3.0f, y), ImVec2(max.x - 3.0f, y), colour, 1.0f);
  }
}

void draw_copy_label(ImDrawList* draw, ImVec2 min, ImVec2 max, const char* text) {
  ImFont* font = ImGui::GetFont();
  const float size = ImGui::GetFontSize();
  const CopyLabelLayout layout = copy_label_layout(font, size, min, max, text);
  draw_clipboard_icon(draw, layout.icon_min, layout.icon_max, kStrongTextColour);
  draw->AddText(font, size, layout.text_pos, kStrongTextColour, text);
}

std::string pairing_url(const LanAddresses& addresses, std::uint16_t port) {
  const std::string host = addresses.wifi_ip ? *addresses.wifi_ip : addresses.usb_ip ? *addresses.usb_ip : "127.0.0.1";
  return fmt::format("http://{}:{}", host, port);
}

void show_pairing_qr(GuiContext& gui, ImVec2 rect_min, ImVec2 rect_max, std::uint16_t port, std::string& qr_url,
                     TextureHandle& qr_texture) {
  const float left = rect_min.x;
  const float width = rect_max.x - rect_min.x;
  // Wrapping is set in window coordinates.
  ImGui::PushTextWrapPos(rect_max.x - ImGui::GetWindowPos().x + ImGui::GetScrollX());

  ImGui::PushFont(text_style_font(TextStyle::Heading));
  centre_next(left, width, ImGui::CalcTextSize("WiFi Pairing").x);
  ImGui::PushStyleColor(ImGuiCol_Text, kStrongTextColour);
  ImGui::TextUnformatted("WiFi Pairing");
  ImGui::PopStyleColor();
  ImGui::PopFont();
  space(2);
  {
    const char* hint = "Scan with iPad Camera to connect";
    ImGui::PushFont(text_style_font(TextStyle::Small));
    centre_next(left, width, std::min(width, ImGui::CalcTextSize(hint).x));
    ImGui::PushStyleColor(ImGuiCol_Text, kHintColour);
    ImGui::TextWrapped("%s", hint);
    ImGui::PopStyleColor();
    ImGui::PopFont();
  }
  space(8);

  const std::string url = pairing_url(pick_lan_addresses(), port);
  if (url != qr_url || !qr_texture) {
    // The old texture goes before the new one is made.
    qr_texture.reset();
    if (std::optional<RgbaImage> image = qr_image(url)) {
      qr_texture = gui.load_texture("qr_code", *image, TextureOptions{.nearest = true});
    }
    qr_url = url;
  }

  if (qr_texture) {
    float scale = std::min(kQrSide / static_cast<float>(qr_texture->width()),
                           kQrSide / static_cast<float>(qr_texture->height()));
    if (!std::isfinite(scale)) scale = 1.0f;
    const ImVec2 size(static_cast<float>(qr_texture->width()) * scale, static_cast<float>(qr_texture->height()) * scale);
    centre_next(left, width, size.x);
    ImGui::Image(reinterpret_cast<ImTextureID>(qr_texture->id()), size);
  }
  space(6);

  {
    // One line, cut with an ellipsis when wider than the column.
    ImGui::PushFont(text_style_font(TextStyle::Monospace));
    const ImVec2 text_size = ImGui::CalcTextSize(url.c_str());
    const float shown = std::min(text_size.x, width);
    centre_next(left, width, shown);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(shown, text_size.y));
    std::string text = url;
    if (text_size.x > width) {
      while (!text.empty() && ImGui::CalcTextSize((text + "...").c_str()).x > width) text.pop_back();
      text += "...";
    }
    ImGui::GetWindowDrawList()->AddText(at, kUrlColour, text.c_str());
    ImGui::PopFont();
  }
  space(6);

  const ImVec2 button(std::max(0.0f, width - 16.0f), kCopyButtonHeight);
  centre_next(left, width, button.x);
  // "📋 Copy Pairing URL": the toolkit's characters stop at U+FFFF, so the
  // clipboard is drawn in the place of its character.
  if (ImGui::Button("##copy_pairing_url", button)) ImGui::SetClipboardText(url.c_str());
  draw_copy_label(ImGui::GetWindowDrawList(), ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), kCopyLabel);

  ImGui::PopTextWrapPos();
}

}  // namespace zorvik
