/*
 * Builds a display's user-facing label from its zero-based index, so index 0 gives "Display 1",
 * and appends a marker when the display is primary.
 */
#include "zorvik/core/display.hpp"

namespace zorvik {

std::string display_name(std::int32_t index, bool primary) {
  std::string name = "Display " + std::to_string(static_cast<std::int64_t>(index) + 1);
  if (primary) name += " \u2B50";
  return name;
}

}  // namespace zorvik
