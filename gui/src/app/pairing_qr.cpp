// The pairing card: the address a tablet on the same network scans, as a
// QR code, as text and through a copy button.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>

#include "zorvik/gui/pages.hpp"
#include "zorvik/gui/qr_image.hpp"
#include "zorvik/gui/text_styles.hpp"

namespace zorvik {

namespace {

constexpr float kQrSide = 165.0f;
constexpr float kCopyButtonHeight = 28.0f;
constexpr ImU32 kHintColour = rgb(160, 170, 190);
constexpr ImU32 kUrlColour = rgb(66, 165, 245);

// Places the next item of `item_width` centred in the column.
void centre_next(float column_left, float column_width, float item_width) {
  ImGui::SetCursorScreenPos(
      ImVec2(column_left + std::max(0.0f, (column_width - item_width) * 0.5f), ImGui::GetCursorScreenPos().y));
}

void space(float points) { ImGui::Dummy(ImVec2(0.0f, points)); }

}  // namespace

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
  ImGui::TextUnformatted("WiFi Pairing");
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
  }
  space(6);

  const ImVec2 button(std::max(0.0f, width - 16.0f), kCopyButtonHeight);
  centre_next(left, width, button.x);
  if (ImGui::Button("\xF0\x9F\x93\x8B Copy Pairing URL", button)) ImGui::SetClipboardText(url.c_str());

  ImGui::PopTextWrapPos();
}

}  // namespace zorvik
