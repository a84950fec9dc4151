// One frame of the Control Center: relayed events, the stale-pen rule, the
// status-bar thread, hide-on-close, the style, the top bar and the page.
#include <chrono>
#include <system_error>
#include <thread>
#include <type_traits>
#include <variant>

#include <imgui.h>

#include "pixel_grid.hpp"
#include "zorvik/gui/control_center_app.hpp"
#include "zorvik/gui/pages.hpp"
#include "zorvik/gui/text_styles.hpp"
#include "zorvik/gui/window_actions.hpp"

namespace zorvik {

namespace {

using namespace std::chrono_literals;

// Durations are cut to whole milliseconds before the comparison, so a quiet of 179.9 ms counts as
// 179 and is not yet stale.
constexpr auto kStalePenLimit = 179ms;  // stale from 180 whole milliseconds on
constexpr auto kStalePenRecheck = 40ms;
// Every frame asks for another within 33 ms, so the window redraws about 30 times a second even
// with no events. A shorter pending request still wins.
constexpr auto kFrameCadence = 33ms;
constexpr ImU32 kPanelFill = rgb(10, 12, 18);
constexpr ImU32 kHeadingColour = rgb(66, 133, 244);
constexpr float kTopPanelMinHeight = 20.0f;

// Only these two actions count as contact. The stale rule turns just these into "up" and leaves
// hover, leave and up unchanged.
bool pen_touching(const std::string& action) { return action == "down" || action == "move"; }

// A fresh ImGuiStyle is assigned whole, so every field not set here returns to its default each
// frame.
void apply_style() {
  // Dark mode from the defaults each frame, with the panel fill of this window.
  ImGuiStyle style;
  ImGui::StyleColorsDark(&style);
  style.Colors[ImGuiCol_WindowBg] = ImGui::ColorConvertU32ToFloat4(kPanelFill);
  // Body text a step below the strong colour, which is the dark style's own.
  style.Colors[ImGuiCol_Text] = ImGui::ColorConvertU32ToFloat4(kBodyTextColour);
  ImGui::GetStyle() = style;
}

void show_header() {
  styled_label(kControlCenterTitle, TextStyle::Heading, kHeadingColour);
}

void show_page_selector(ControlCenterApp& app) {
  constexpr Page pages[] = {Page::Dashboard, Page::DisplayMapping, Page::PressureCurveStudio, Page::Settings};
  bool first = true;
  for (Page page : pages) {
    if (!first) ImGui::SameLine();
    first = false;
    const char* label = page_label(page);
    const ImVec2 size = ImGui::CalcTextSize(label);
    // The explicit size makes each item as wide as its label. Without it a Selectable spans the
    // rest of the row and the labels could not share one line.
    if (ImGui::Selectable(label, app.page == page, ImGuiSelectableFlags_None, size)) app.page = page;
  }
}

// NoBringToFrontOnFocus keeps a click in one panel from reordering the two full-width panels.
constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;

// Returns the top bar's height.
float show_top_bar(ControlCenterApp& app) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->Pos);
  // Equal minimum and maximum widths pin the bar to the viewport width. Its height follows the
  // content through AlwaysAutoResize, from 20 points up to the viewport height.
  ImGui::SetNextWindowSizeConstraints(ImVec2(viewport->Size.x, kTopPanelMinHeight),
                                      ImVec2(viewport->Size.x, viewport->Size.y));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8.0f, 2.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::Begin("##top_bar", nullptr, kPanelFlags | ImGuiWindowFlags_AlwaysAutoResize);
  blend_edges_over_one_pixel();
  ImGui::Dummy(ImVec2(0.0f, 8.0f));
  show_header();
  ImGui::Dummy(ImVec2(0.0f, 8.0f));
  show_page_selector(app);
  ImGui::Dummy(ImVec2(0.0f, 4.0f));
  // Read before End, while this is still the current window. The height returned becomes the
  // central area's top offset: a 70-point bar in a 600-point viewport leaves the page 530 points
  // starting at y + 70.
  const ImVec2 position = ImGui::GetWindowPos();
  const ImVec2 size = ImGui::GetWindowSize();
  // The separator along the lower edge.
  ImGui::GetWindowDrawList()->AddLine(ImVec2(position.x, position.y + size.y - 1.0f),
                                      ImVec2(position.x + size.x, position.y + size.y - 1.0f),
                                      ImGui::GetColorU32(ImGuiCol_Separator), 1.0f);
  ImGui::End();
  ImGui::PopStyleVar(3);
  return size.y;
}

void show_central_area(ControlCenterApp& app, GuiContext& gui, float top) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(viewport->Pos.x, viewport->Pos.y + top));
  ImGui::SetNextWindowSize(ImVec2(viewport->Size.x, viewport->Size.y - top));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8.0f, 8.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  // The top bar keeps the keyboard focus it gets on opening, so that Tab
  // reaches the page selector first.
  ImGui::Begin("##central", nullptr,
               kPanelFlags | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                   ImGuiWindowFlags_NoFocusOnAppearing);
  blend_edges_over_one_pixel();
  // Begin has already read the three style values, so they are popped before the page draws.
  // Anything the page opens inside this window sees the default padding, rounding and border.
  ImGui::PopStyleVar(3);
  show_central_panel(app, gui);
  ImGui::End();
}

}  // namespace

// Each alternative writes its part of the app state and most request a repaint so the change shows
// at once. Stats requests none and appears with the next regular frame.
void apply_relayed_event(ControlCenterApp& app, GuiContext& gui, UiEvent event) {
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, UiEvent::ClientConnected>) {
          app.connected = true;
          app.client_device = std::move(e.device);
          app.client_label = std::move(e.label);
          app.is_usb = e.is_usb;
          gui.request_repaint();
        } else if constexpr (std::is_same_v<E, UiEvent::NoClient>) {
          app.connected = false;
          app.is_usb = false;
          app.pen_pressure = 0.0f;
          app.pen_action = "hover";
          // Clearing the timestamp switches the stale-pen rule off until the next pen event.
          app.last_pen_activity.reset();
          gui.request_repaint();
        } else if constexpr (std::is_same_v<E, UiEvent::PenActivity>) {
          // A lifted action forces pressure to 0 whatever pressure the event carried.
          const bool lifted = e.action == "up" || e.action == "leave" || e.action == "hover";
          app.pen_pressure = lifted ? 0.0f : e.pressure;
          app.pen_action = std::move(e.action);
          app.tilt_x = e.tilt_x;
          app.tilt_y = e.tilt_y;
          app.last_pen_activity = std::chrono::steady_clock::now();
          gui.request_repaint();
        } else if constexpr (std::is_same_v<E, UiEvent::Stats>) {
          app.stats = e.stats;
        } else if constexpr (std::is_same_v<E, UiEvent::ShowWindow>) {
          show_window(gui);
        } else if constexpr (std::is_same_v<E, UiEvent::UsbAttached>) {
          app.usb_device = e.device_id;
          gui.request_repaint();
        } else if constexpr (std::is_same_v<E, UiEvent::UsbDetached>) {
          // A detach for some other device leaves the remembered device in place.
          if (app.usb_device == e.device_id) app.usb_device.reset();
          gui.request_repaint();
        }
        // MonitorSelected changes nothing here; ShutdownRequested never arrives.
      },
      event.value);
}

// Every queued event is applied, in arrival order, before the frame draws.
void drain_relay(ControlCenterApp& app, GuiContext& gui) {
  // Empty and disconnected both end the drain.
  while (std::optional<UiEvent> event = app.ui_relay.try_receive()) {
    apply_relayed_event(app, gui, std::move(*event));
  }
}

void apply_stale_pen_rule(ControlCenterApp& app, GuiContext& gui, std::chrono::steady_clock::time_point now) {
  // The negated comparison also returns early for a NaN pressure, because NaN > 0 is false.
  if (!app.last_pen_activity || !(app.pen_pressure > 0.0f)) return;
  // If the clock has not moved past the last event, the quiet time is 0 rather than negative.
  const auto quiet = now > *app.last_pen_activity
                         ? std::chrono::duration_cast<std::chrono::milliseconds>(now - *app.last_pen_activity)
                         : 0ms;
  // Example: last event at t, now t + 185 ms, so quiet is 185 > 179. Pressure drops to 0 and
  // "down" or "move" becomes "up".
  if (quiet > kStalePenLimit) {
    app.pen_pressure = 0.0f;
    if (pen_touching(app.pen_action)) app.pen_action = "up";
    gui.request_repaint();
  } else {
    // While the pressure is held and still fresh, the rule is run again 40 ms later even if no new
    // event arrives.
    gui.request_repaint_after(kStalePenRecheck);
  }
}

// The flag is set before the tray check, so an app without a tray also tries only once. The
// detached thread receives the app's own long-lived handle, not the per-frame context.
void start_tray_once(ControlCenterApp& app, const GuiContextHandle& gui) {
  if (app.tray_started) return;
  app.tray_started = true;
  if (!app.tray) return;
  try {
    std::thread(run_tray_loop, gui, app.shutdown_requested, app.tray->open_id, app.tray->exit_id).detach();
  } catch (const std::system_error&) {
    std::fputs("fatal: failed to spawn thread\n", stderr);
    std::fflush(stderr);
    std::abort();
  }
}

// Once shutdown is requested, quitting stays true, so later close requests are never turned into a
// hide.
void handle_close(ControlCenterApp& app, GuiContext& gui) {
  const bool shutting_down = app.shutdown_requested->load();
  if (shutting_down) {
    app.quitting = true;
    gui.send_viewport_command(ViewportCommand::close());
  }
  // With hide-on-close, the close button cancels the close and hides the window while the app
  // keeps running.
  if (gui.close_requested() && app.hide_on_close && !app.quitting && !shutting_down) {
    gui.send_viewport_command(ViewportCommand::cancel_close());
    gui.send_viewport_command(ViewportCommand::visible(false));
  }
}

// The relay is drained first so the stale rule sees any fresh pen event before judging. The close
// handling runs before drawing, and the top bar is drawn before the central area because its
// height places the page.
void ControlCenterApp::update(GuiContext& frame_gui) {
  drain_relay(*this, frame_gui);
  apply_stale_pen_rule(*this, frame_gui, std::chrono::steady_clock::now());
  start_tray_once(*this, gui);
  handle_close(*this, frame_gui);
  apply_style();
  const float top = show_top_bar(*this);
  show_central_area(*this, frame_gui, top);
  frame_gui.request_repaint_after(kFrameCadence);
}

}  // namespace zorvik
