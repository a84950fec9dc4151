#pragma once
// One display of the Mac, identified everywhere by its position in the list.
#include <cstdint>
#include <string>

namespace zorvik {

struct DisplayInfo {
  std::int32_t id = 0;
  std::string name;
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool primary = false;

  bool operator==(const DisplayInfo&) const = default;
};

// "Display " + (index + 1), plus " ⭐" for the main display.
std::string display_name(std::int32_t index, bool primary);

}  // namespace zorvik
