// The Dashboard: connection state, endpoints, pen telemetry, latency, and
// the pairing QR card on the right.
#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>
#include <imgui.h>

#include "card.hpp"
#include "pixel_grid.hpp"
#include "zorvik/gui/pages.hpp"
#include "zorvik/gui/text_case.hpp"
#include "zorvik/gui/text_styles.hpp"

namespace zorvik {

namespace {

// The fields are, in order: fill, border width, border colour, horizontal and vertical margin, and
// minimum content height. All four banners share the 52-point minimum, so switching banners never
// shrinks the card below that.
constexpr CardStyle kSetupGuide{rgb(14, 18, 28), 1.0f, rgb(32, 44, 68), 14, 8, 0};
constexpr CardStyle kBannerUsb{rgb(12, 32, 28), 1.5f, rgb(0, 230, 118), 12, 10, 52};
constexpr CardStyle kBannerWifi{rgb(16, 26, 42), 1.5f, rgb(66, 165, 245), 12, 10, 52};
constexpr CardStyle kBannerAttached{rgb(14, 28, 18), 1.0f, rgb(46, 125, 50), 12, 10, 52};
constexpr CardStyle kBannerWaiting{rgb(28, 24, 14), 1.0f, rgb(255, 179, 0), 12, 10, 52};
constexpr CardStyle kEndpoints{rgb(18, 21, 32), 1.0f, rgb(32, 38, 56), 12, 10, 48};
constexpr CardStyle kTelemetry{rgb(18, 21, 32), 1.0f, rgb(32, 38, 56), 12, 10, 56};
constexpr CardStyle kLatency{rgb(18, 21, 32), 1.0f, rgb(32, 38, 56), 12, 10, 50};

constexpr ImU32 kGuideAccent = rgb(66, 165, 245);
constexpr ImU32 kGuideText = rgb(220, 230, 245);
constexpr ImU32 kGuideArrow = rgb(100, 120, 150);
constexpr ImU32 kPenTouching = rgb(0, 230, 118);
constexpr ImU32 kPenLifted = rgb(255, 179, 0);
constexpr ImU32 kQrColumnFill = rgb(18, 21, 32);
constexpr ImU32 kQrColumnBorder = rgb(32, 38, 56);
// The left column takes 63% of the content width, rounded. The QR column starts 12 points to its
// right and runs to the guide's right edge. It is at least 310 points tall, with its content inset
// by 10.
constexpr float kLeftColumnShare = 0.63f;
constexpr float kColumnGap = 12.0f;
constexpr float kQrColumnMinHeight = 310.0f;
constexpr float kQrColumnInset = 10.0f;

// A zero-width dummy item, so the gap counts in the layout and in scrolling.
void space(float points) { ImGui::Dummy(ImVec2(0.0f, points)); }

void same_line_label(const char* text, ImU32 colour) {
  ImGui::SameLine();
  styled_label(text, TextStyle::Body, colour);
}

// One line of seven labels joined by SameLine; the title gets 8 extra points before Step 1.
void show_setup_guide(float width) {
  Card card(kSetupGuide, width);
  styled_label("Quick Setup Guide:", TextStyle::Body, kGuideAccent);
  ImGui::SameLine(0.0f, ImGui::GetStyle().ItemSpacing.x + 8.0f);
  styled_label("Step 1:", TextStyle::Body, kGuideAccent);
  same_line_label("Connect USB Cable or Wi-Fi", kGuideText);
  same_line_label("->", kGuideArrow);
  same_line_label("Step 2:", kGuideAccent);
  same_line_label("Open Zorvik on iPad", kGuideText);
  same_line_label("->", kGuideArrow);
  same_line_label("Step 3:", kGuideAccent);
  same_line_label("Auto-connects instantly!", kGuideText);
}

// The banner's four texts with their colours, chosen together with the card style that frames
// them.
struct BannerText {
  const CardStyle* style;
  std::string title;
  ImU32 title_colour;
  std::string subtitle;
  ImU32 subtitle_colour;
  std::string line_a;
  ImU32 line_a_colour;
  std::string line_b;
  ImU32 line_b_colour;
};

// The cases are checked in order: a client connected over USB, any other connected client, an
// attached USB device with no client, then waiting. A connected client therefore wins over
// usb_device.
BannerText banner_for(const ControlCenterApp& app) {
  if (app.connected && app.is_usb) {
    return {&kBannerUsb, "CONNECTED VIA WIRED USB", rgb(0, 230, 118), "|  Ultra-Low Latency", rgb(0, 240, 180),
            fmt::format("Device: {} | {}", app.client_device, app.client_label), rgb(200, 245, 225),
            "Optimal inking pipeline active (< 4 ms latency target)", rgb(140, 200, 180)};
  }
  if (app.connected) {
    return {&kBannerWifi, "CONNECTED VIA WI-FI", rgb(66, 165, 245), "|  Wireless LAN", rgb(144, 202, 249),
            fmt::format("Device: {} | {}", app.client_device, app.client_label), rgb(220, 235, 255),
            "Connected over Wi-Fi network", rgb(150, 180, 220)};
  }
  if (app.usb_device) {
    return {&kBannerAttached, "IPAD ATTACHED VIA USB", rgb(100, 220, 120),
            fmt::format("|  Device #{}", *app.usb_device), rgb(160, 240, 180),
            "USB handshake verified. Waiting for Zorvik app to open...", rgb(220, 240, 220),
            "Open Zorvik on your iPad to automatically begin drawing.", rgb(160, 200, 160)};
  }
  return {&kBannerWaiting, "WAITING FOR IPAD CONNECTION...", rgb(255, 179, 0), "|  Ready", rgb(255, 200, 80),
          "No active tablet client connected yet", rgb(220, 210, 190),
          "Scan QR code on the right, or plug in Lightning / USB-C cable.", rgb(180, 170, 150)};
}

// The title and the smaller subtitle share a line; the two detail lines follow, 2 points apart.
void show_status_banner(const ControlCenterApp& app, float width) {
  const BannerText text = banner_for(app);
  Card card(*text.style, width);
  styled_label(text.title.c_str(), TextStyle::Body, text.title_colour);
  ImGui::SameLine();
  styled_label(text.subtitle.c_str(), TextStyle::Small, text.subtitle_colour);
  space(2);
  styled_label(text.line_a.c_str(), TextStyle::Body, text.line_a_colour);
  space(2);
  styled_label(text.line_b.c_str(), TextStyle::Small, text.line_b_colour);
}

// The font is popped in the same call, so the small style does not carry over to later items.
bool small_button(const char* label) {
  ImGui::PushFont(text_style_font(TextStyle::Small));
  const bool clicked = ImGui::SmallButton(label);
  ImGui::PopFont();
  return clicked;
}

// Shows a USB row, then a Wi-Fi row, each as "prefix: url" with a Copy button, all on one line. A
// missing address drops its row; with neither address the card holds only its title.
void show_endpoints(const ControlCenterApp& app, const LanAddresses& addresses, float width) {
  Card card(kEndpoints, width);
  styled_label("Fast Connect Endpoints", TextStyle::Body, kStrongTextColour);
  space(4);
  // Items sit 8 points apart horizontally, while the vertical spacing is left as it was.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8.0f, ImGui::GetStyle().ItemSpacing.y));
  bool first = true;
  auto row = [&](const char* prefix, const std::string& host, const char* id) {
    const std::string url = fmt::format("http://{}:{}", host, app.port);
    // Every row after the first continues the line of the one before.
    if (!first) ImGui::SameLine();
    first = false;
    ImGui::Text("%s: %s", prefix, url.c_str());
    ImGui::SameLine();
    // Both buttons read "Copy", so the pushed id is what keeps their widget ids apart.
    ImGui::PushID(id);
    if (small_button("Copy")) ImGui::SetClipboardText(url.c_str());
    ImGui::PopID();
  };
  if (addresses.usb_ip) row("USB", *addresses.usb_ip, "copy_usb");
  if (addresses.wifi_ip) row("Wi-Fi", *addresses.wifi_ip, "copy_wifi");
  ImGui::PopStyleVar();
}

void show_telemetry(const ControlCenterApp& app, float width) {
  Card card(kTelemetry, width);
  styled_label("Apple Pencil Real-Time Telemetry", TextStyle::Body, kStrongTextColour);
  space(4);
  // A NaN pressure shows as 0 and other values are clamped to 0–1, so 1.3 fills the bar and reads
  // 100%.
  const float pressure = std::isnan(app.pen_pressure) ? 0.0f : std::clamp(app.pen_pressure, 0.0f, 1.0f);
  // For example, 0.456 gives "46% Pressure".
  const std::string overlay = fmt::format("{:.0f}% Pressure", pressure * 100.0f);
  // The bar fills with the selection colour (the one a selected label
  // shows), on which the overlay text stays readable at full pressure.
  ImGui::PushStyleColor(ImGuiCol_PlotHistogram, ImGui::GetStyleColorVec4(ImGuiCol_Header));
  // The bar spans the card's content width, but never less than 96 points.
  ImGui::ProgressBar(pressure, ImVec2(std::max(96.0f, card.content_width()), 0.0f), overlay.c_str());
  ImGui::PopStyleColor();
  space(4);
  ImGui::TextUnformatted("Action:");
  ImGui::SameLine();
  // "down" and "move" show the upper-cased action in green; any other word, the empty one
  // included, shows in amber.
  const bool touching = app.pen_action == "down" || app.pen_action == "move";
  styled_label(unicode_upper_case(app.pen_action).c_str(), TextStyle::Body, touching ? kPenTouching : kPenLifted);
  ImGui::SameLine();
  ImGui::TextUnformatted(fmt::format("| Tilt: {}\u00b0, {}\u00b0", app.tilt_x, app.tilt_y).c_str());
}

void show_latency(const ControlCenterApp& app, float width) {
  Card card(kLatency, width);
  styled_label("HWIL Hardware Latency HUD", TextStyle::Body, kStrongTextColour);
  space(4);
  ImGui::TextUnformatted(fmt::format("RTT: {:.1f} ms", app.stats.rtt_mean_ms).c_str());
  ImGui::SameLine();
  ImGui::TextUnformatted(fmt::format("| Jitter: \u00b1{:.1f} ms", app.stats.rtt_std_dev_ms).c_str());
  ImGui::SameLine();
  ImGui::TextUnformatted(fmt::format("| Rate: {:.0f} Hz", app.stats.event_rate_hz).c_str());
  ImGui::SameLine();
  ImGui::TextUnformatted(fmt::format("| Inject: {:.0f} \u00b5s", app.stats.inject_mean_us).c_str());
}

}  // namespace

// Draws the setup guide across the full width, then two columns from one top edge. The four cards
// go on the left; on the right is a filled, bordered panel holding the pairing QR, as tall as the
// left column or 310 points, whichever is larger.
void show_dashboard(ControlCenterApp& app, GuiContext& gui) {
  // The LAN addresses are picked again on every frame.
  const LanAddresses addresses = pick_lan_addresses();
  space(4);
  const float full_width = ImGui::GetContentRegionAvail().x;
  const float guide_left = ImGui::GetCursorScreenPos().x;
  show_setup_guide(full_width);
  const float guide_right = guide_left + full_width;
  space(10);

  const ImVec2 top = ImGui::GetCursorScreenPos();
  // For example, a content width of 700 gives a left column of 441 points, and the right panel
  // runs from 453 to 700 measured from the left edge.
  const float left_width = std::round(kLeftColumnShare * full_width);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 8.0f));
  ImGui::BeginGroup();
  show_status_banner(app, left_width);
  show_endpoints(app, addresses, left_width);
  show_telemetry(app, left_width);
  show_latency(app, left_width);
  ImGui::EndGroup();
  ImGui::PopStyleVar();
  // The group's bottom edge gives the left column's height, which the right panel then matches.
  const ImVec2 left_max = ImGui::GetItemRectMax();
  const float left_height = left_max.y - top.y;

  // Whole pixels, for a crisp border.
  const ImVec2 right_min = round_to_pixel(ImVec2(top.x + left_width + kColumnGap, top.y));
  const ImVec2 right_max = round_to_pixel(ImVec2(guide_right, top.y + std::max(left_height, kQrColumnMinHeight)));
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // The panel is painted straight onto the draw list, after the left column, because its height
  // depends on that column.
  draw->AddRectFilled(right_min, right_max, kQrColumnFill, kCardRounding);
  stroke_inside(draw, right_min, right_max, kQrColumnBorder, 1.0f);
  const ImVec2 inset_min(right_min.x + kQrColumnInset, right_min.y + kQrColumnInset);
  const ImVec2 inset_max(right_max.x - kQrColumnInset, right_max.y - kQrColumnInset);
  ImGui::SetCursorScreenPos(inset_min);
  ImGui::BeginGroup();
  show_pairing_qr(gui, inset_min, inset_max, app.port, app.qr_url, app.qr_texture);
  ImGui::EndGroup();

  // Going back to the top and adding a dummy as wide as the guide and as tall as the right panel
  // puts the next item below both columns.
  ImGui::SetCursorScreenPos(top);
  ImGui::Dummy(ImVec2(guide_right - top.x, right_max.y - top.y));
  space(16);
}

void show_central_panel(ControlCenterApp& app, GuiContext& gui) {
  switch (app.page) {
    case Page::Dashboard:
      // Only the Dashboard is wrapped in a child region that fills the remaining space and
      // scrolls; the other pages draw straight into the central panel.
      ImGui::BeginChild("##dashboard_scroll", ImVec2(0.0f, 0.0f), false, ImGuiWindowFlags_None);
      blend_edges_over_one_pixel();
      show_dashboard(app, gui);
      ImGui::EndChild();
      break;
    case Page::DisplayMapping:
      show_display_mapping(app);
      break;
    case Page::PressureCurveStudio:
      show_pressure_curve_studio(app);
      break;
    case Page::Settings:
      show_settings(app);
      break;
  }
}

}  // namespace zorvik
