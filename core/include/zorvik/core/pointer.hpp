#pragma once
// The 24-byte pointer frame and the normalised pointer event both transports produce.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "zorvik/core/client_message.hpp"
#include "zorvik/core/pointer_action.hpp"

namespace zorvik {

inline constexpr std::size_t kPointerFrameSize = 24;

// The wire record, little-endian; reserved bytes are written as 0.
struct PointerFrame {
  std::uint8_t action = 0;
  std::uint8_t button = 0;
  float x = 0.0f;
  float y = 0.0f;
  float pressure = 0.0f;
  std::int16_t tilt_x = 0;
  std::int16_t tilt_y = 0;
  std::int16_t roll = 0;
};

// Fields in the argument order of Injector::inject_pointer.
struct PointerInput {
  PointerAction action = PointerAction::Move;
  std::uint8_t button = 0;
  std::int16_t tilt_x = 0;
  std::int16_t tilt_y = 0;
  std::int16_t twist = 0;
  float x = 0.0f;
  float y = 0.0f;
  float pressure = 0.0f;

  bool operator==(const PointerInput&) const = default;
};

// Nothing for a payload shorter than 24 bytes or an action outside 1..5;
// reads the first 24 bytes in place, allocates nothing.
std::optional<PointerInput> decode_pointer_frame(const void* data, std::size_t size);

// Writes the 24-byte little-endian form (for tests and tools).
void encode_pointer_frame(const PointerFrame& frame, std::uint8_t out[kPointerFrameSize]);

// The looser conversion of a JSON pointer message; always gives an input.
PointerInput pointer_input_from_message(const WsClientMessage::Pointer& message);

}  // namespace zorvik
