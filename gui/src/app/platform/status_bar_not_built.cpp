// Where no status-bar implementation is built (macOS, whose NSStatusItem is
// not written yet): creating an icon fails, so the window runs without one.
#include "zorvik/gui/status_bar.hpp"

namespace zorvik {

Result<std::shared_ptr<StatusIcon>> create_status_icon(RgbaImage, std::string, StatusMenu) {
  return Error{"the status-bar icon is not part of this build"};
}

void pump_status_bar_events() {}

}  // namespace zorvik
