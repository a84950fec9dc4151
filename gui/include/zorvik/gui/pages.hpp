#pragma once
// The pages of the central area, drawn every frame from the record.
#include <cstdint>
#include <string>
#include <vector>

#include <imgui.h>

#include "zorvik/gui/control_center_app.hpp"
#include "zorvik/server/lan_address.hpp"

namespace zorvik {

// The page that `page` selects.
void show_central_panel(ControlCenterApp& app, GuiContext& gui);

void show_dashboard(ControlCenterApp& app, GuiContext& gui);
// The right-hand column of the Dashboard, inside `rect` (screen coordinates).
void show_pairing_qr(GuiContext& gui, ImVec2 rect_min, ImVec2 rect_max, std::uint16_t port, std::string& qr_url,
                     TextureHandle& qr_texture);
void show_display_mapping(ControlCenterApp& app);
void show_pressure_curve_studio(ControlCenterApp& app);
void show_settings(ControlCenterApp& app);

// "Display {id + 1} ({width}x{height}) " and "[Primary]" for the main display.
std::string display_label(const DisplayInfo& display);
// The plot's 121 curve samples mapped into the rectangle min–max.
std::vector<ImVec2> pressure_curve_points(const Injector& injector, ImVec2 min, ImVec2 max);

// The pairing card's copy button shows a clipboard icon (drawn: the
// toolkit has no characters beyond U+FFFF) a space before its text, the two
// centred together in the button min–max.
struct CopyLabelLayout {
  ImVec2 icon_min;
  ImVec2 icon_max;
  ImVec2 text_pos;
};
CopyLabelLayout copy_label_layout(ImFont* font, float font_size, ImVec2 min, ImVec2 max, const char* text);
void draw_clipboard_icon(ImDrawList* draw, ImVec2 min, ImVec2 max, ImU32 colour);
// The icon and `text` in the strong text colour, inside the button min–max.
void draw_copy_label(ImDrawList* draw, ImVec2 min, ImVec2 max, const char* text);

// "http://{host}:{port}" with the host wifi → usb → 127.0.0.1.
std::string pairing_url(const LanAddresses& addresses, std::uint16_t port);

// Colours of the pages: opaque rgb.
constexpr ImU32 rgb(int red, int green, int blue) { return IM_COL32(red, green, blue, 255); }

}  // namespace zorvik
