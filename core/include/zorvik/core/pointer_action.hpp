#pragma once
#include <cstdint>
#include <string_view>

namespace zorvik {

// Pointer action codes; an unsigned 8-bit code that may hold other values on the wire.
enum class PointerAction : std::uint8_t {
  Down = 1,
  Move = 2,
  Up = 3,
  Hover = 4,
  Leave = 5,
};

// "down", "move", "up", "hover", "leave"; empty for any other code.
std::string_view pointer_action_word(PointerAction action);

}  // namespace zorvik
