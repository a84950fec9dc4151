// Display Mapping: the Mac's displays, one selectable line each; a click
// maps the pen onto that display.
#include <fmt/format.h>
#include <imgui.h>

#include "zorvik/gui/pages.hpp"
#include "zorvik/gui/text_styles.hpp"

namespace zorvik {

// The id is widened before 1 is added, so id 0 shows as "Display 1"; a non-primary label ends with
// a space.
std::string display_label(const DisplayInfo& display) {
  return fmt::format("Display {} ({}x{}) {}", static_cast<std::int64_t>(display.id) + 1, display.width,
                     display.height, display.primary ? "[Primary]" : "");
}

void show_display_mapping(ControlCenterApp& app) {
  ImGui::Dummy(ImVec2(0.0f, 10.0f));
  styled_label("Select Target Display:", TextStyle::Heading);
  ImGui::Dummy(ImVec2(0.0f, 10.0f));
  // The display list and the active id are read from the injector again on every frame.
  const std::vector<DisplayInfo> displays = app.injector->list_displays();
  const std::int32_t active = app.injector->active_display();
  for (const DisplayInfo& display : displays) {
    const std::string label = display_label(display);
    ImGui::PushID(display.id);
    const ImVec2 size = ImGui::CalcTextSize(label.c_str());
    // The item is sized to its text, and it shows as selected when its id equals the active one.
    if (ImGui::Selectable(label.c_str(), display.id == active, ImGuiSelectableFlags_None, size)) {
      app.injector->set_active_display(display.id);
    }
    ImGui::PopID();
  }
}

}  // namespace zorvik
