/*
 * Turns pointer input into PointerInput from two sources, a fixed little-endian binary frame and a
 * decoded client message, and encodes a PointerFrame into that same frame. The frame holds the
 * action code at byte 0 and the button at byte 1. It holds x, y and pressure as floats at bytes 4,
 * 8 and 12, and tilt x, tilt y and roll as 16-bit integers at bytes 16, 18 and 20, with bytes 2,
 * 3, 22 and 23 zero. Decoding clamps every field; the message path only saturates the integer
 * ones.
 */
#include "zorvik/core/pointer.hpp"

#include <bit>
#include <cmath>
#include <limits>

namespace zorvik {

namespace {

// Little-endian reads assembled byte by byte: independent of the host's
// byte order and alignment.
std::uint16_t read_u16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// Reinterprets the bits as two's complement, so bytes FF FF give 65535 and then -1.
std::int16_t read_i16(const unsigned char* p) { return std::bit_cast<std::int16_t>(read_u16(p)); }

float read_f32(const unsigned char* p) {
  std::uint32_t bits = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                       (static_cast<std::uint32_t>(p[2]) << 16) |
                       (static_cast<std::uint32_t>(p[3]) << 24);
  return std::bit_cast<float>(bits);
}

void write_u16(unsigned char* p, std::uint16_t value) {
  p[0] = static_cast<unsigned char>(value & 0xff);
  p[1] = static_cast<unsigned char>(value >> 8);
}

void write_f32(unsigned char* p, float value) {
  auto bits = std::bit_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(bits >> (8 * i));
}

// Not finite gives 0, anything else is held to [0, 1].
float unit_interval(float value) {
  // So -0.5 and infinity give 0, 1.5 gives 1, and 0.25 stays 0.25.
  if (!std::isfinite(value) || value <= 0.0f) return 0.0f;
  return value > 1.0f ? 1.0f : value;
}

std::int16_t clamp_tilt(std::int16_t value) {
  if (value < -90) return -90;
  if (value > 90) return 90;
  return value;
}

bool is_release(PointerAction action) {
  return action == PointerAction::Up || action == PointerAction::Hover ||
         action == PointerAction::Leave;
}

// Truncation toward zero with saturation; not-a-number gives 0.
std::int16_t saturating_i16(float value) {
  // For example 40000.7 gives 32767 and -3.9 gives -3.
  if (std::isnan(value)) return 0;
  if (value <= -32768.0f) return std::numeric_limits<std::int16_t>::min();
  if (value >= 32767.0f) return std::numeric_limits<std::int16_t>::max();
  return static_cast<std::int16_t>(value);
}

}  // namespace

std::string_view pointer_action_word(PointerAction action) {
  switch (action) {
    case PointerAction::Down:
      return "down";
    case PointerAction::Move:
      return "move";
    case PointerAction::Up:
      return "up";
    case PointerAction::Hover:
      return "hover";
    case PointerAction::Leave:
      return "leave";
  }
  // Reached only for a value outside the five named actions, and yields an empty word.
  return {};
}

std::optional<PointerInput> decode_pointer_frame(const void* data, std::size_t size) {
  if (data == nullptr || size < kPointerFrameSize) return std::nullopt;
  const auto* bytes = static_cast<const unsigned char*>(data);

  const std::uint8_t code = bytes[0];
  // The code is cast straight to PointerAction below, so only 1 to 5 pass.
  if (code < 1 || code > 5) return std::nullopt;

  PointerInput input;
  input.action = static_cast<PointerAction>(code);
  const std::uint8_t button = bytes[1];
  // Any other button byte, such as 3, becomes 0.
  input.button = (button == 1 || button == 2) ? button : 0;
  input.x = unit_interval(read_f32(bytes + 4));
  input.y = unit_interval(read_f32(bytes + 8));
  // Up, Hover and Leave carry no pressure, whatever the frame says.
  input.pressure = is_release(input.action) ? 0.0f : unit_interval(read_f32(bytes + 12));
  input.tilt_x = clamp_tilt(read_i16(bytes + 16));
  input.tilt_y = clamp_tilt(read_i16(bytes + 18));
  const int roll = read_i16(bytes + 20);
  // Wraps roll into 0 to 359: -90 gives 270 and 450 gives 90.
  input.twist = static_cast<std::int16_t>(((roll % 360) + 360) % 360);
  return input;
}

// Writes the fields as given, without clamping.
void encode_pointer_frame(const PointerFrame& frame, std::uint8_t out[kPointerFrameSize]) {
  out[0] = frame.action;
  out[1] = frame.button;
  write_u16(out + 2, 0);
  write_f32(out + 4, frame.x);
  write_f32(out + 8, frame.y);
  write_f32(out + 12, frame.pressure);
  write_u16(out + 16, std::bit_cast<std::uint16_t>(frame.tilt_x));
  write_u16(out + 18, std::bit_cast<std::uint16_t>(frame.tilt_y));
  write_u16(out + 20, std::bit_cast<std::uint16_t>(frame.roll));
  write_u16(out + 22, 0);
}

PointerInput pointer_input_from_message(const WsClientMessage::Pointer& message) {
  PointerInput input;
  const std::string& action = message.action;
  if (action == "down") {
    input.action = PointerAction::Down;
  } else if (action == "up") {
    input.action = PointerAction::Up;
  } else if (action == "hover") {
    input.action = PointerAction::Hover;
  } else if (action == "leave") {
    input.action = PointerAction::Leave;
  } else {
    // Any other word, "move" included, is taken as Move.
    input.action = PointerAction::Move;
  }
  input.button = message.button.value_or(0);
  input.tilt_x = message.tilt_x ? saturating_i16(*message.tilt_x) : 0;
  input.tilt_y = message.tilt_y ? saturating_i16(*message.tilt_y) : 0;
  // Unlike the binary frame, roll is saturated, not wrapped, so 450 stays 450.
  input.twist = message.roll ? saturating_i16(*message.roll) : 0;
  input.x = message.x;
  input.y = message.y;
  // Presses default to full pressure when the message omits it.
  input.pressure = is_release(input.action) ? 0.0f : message.pressure.value_or(1.0f);
  return input;
}

}  // namespace zorvik
