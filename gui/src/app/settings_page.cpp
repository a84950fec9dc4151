// Settings: launch at login.
#include <imgui.h>

#include "zorvik/gui/launch_agent.hpp"
#include "zorvik/gui/pages.hpp"
#include "zorvik/gui/text_styles.hpp"

namespace zorvik {

void show_settings(ControlCenterApp& app) {
  ImGui::Dummy(ImVec2(0.0f, 10.0f));
  styled_label("Application Settings", TextStyle::Heading);
  ImGui::Dummy(ImVec2(0.0f, 10.0f));
  // Without a home folder there is no place for the agent but the
  // system-wide folder, which is not ours to write.
  const bool usable = app.launch_agent.has_value();
  ImGui::BeginDisabled(!usable);
  if (ImGui::Checkbox("Launch Zorvik on System Startup", &app.launch_at_login) && usable) {
    // The box shows what the file says, also when writing or deleting failed.
    app.launch_at_login = switch_launch_at_login(app.launch_at_login, *app.launch_agent);
  }
  ImGui::EndDisabled();
}

}  // namespace zorvik
