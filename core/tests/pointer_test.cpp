/*
 * Tests the 24-byte binary pointer frame and the WebSocket pointer message, both of which become a
 * PointerInput. Frames go through encode_pointer_frame and then decode_pointer_frame, so each case
 * sets one field of a known frame and checks how the decoder clamps, wraps or rejects it. Frames
 * are checked for byte layout, payload length, action codes, reserved bytes, positions, pressure,
 * angles, buttons and unaligned input. Messages are checked for action words, default pressure,
 * angle saturation and fields that pass through unchanged.
 */
#include "zorvik/core/pointer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace zorvik {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The buffer starts at max(size, frame size) because encoding writes a whole frame. resize then
// cuts the tail, for size 23, or keeps the zero padding past byte 24, for size 30.
std::vector<std::uint8_t> frame_bytes(const PointerFrame& frame, std::size_t size = kPointerFrameSize) {
  std::vector<std::uint8_t> bytes(std::max(size, kPointerFrameSize), 0);
  encode_pointer_frame(frame, bytes.data());
  bytes.resize(size);
  return bytes;
}

std::optional<PointerInput> decode(const PointerFrame& frame) {
  auto bytes = frame_bytes(frame);
  return decode_pointer_frame(bytes.data(), bytes.size());
}

// Action code 2 is Move; position and pressure are in range and the angles are nonzero, so each
// test can change one field and compare the rest with an untouched decode.
PointerFrame move_frame() {
  PointerFrame frame;
  frame.action = 2;
  frame.x = 0.25f;
  frame.y = 0.75f;
  frame.pressure = 0.5f;
  frame.tilt_x = 10;
  frame.tilt_y = -20;
  frame.roll = 30;
  return frame;
}

TEST(PointerAction, Words) {
  EXPECT_EQ(pointer_action_word(PointerAction::Down), "down");
  EXPECT_EQ(pointer_action_word(PointerAction::Move), "move");
  EXPECT_EQ(pointer_action_word(PointerAction::Up), "up");
  EXPECT_EQ(pointer_action_word(PointerAction::Hover), "hover");
  EXPECT_EQ(pointer_action_word(PointerAction::Leave), "leave");
  EXPECT_EQ(pointer_action_word(static_cast<PointerAction>(0)), "");
  EXPECT_EQ(pointer_action_word(static_cast<PointerAction>(6)), "");
}

TEST(PointerFrameDecode, LayoutIsLittleEndian) {
  PointerFrame frame = move_frame();
  frame.button = 2;
  frame.roll = -2;
  auto bytes = frame_bytes(frame);
  // Byte 0 holds the action, byte 1 the button and bytes 2-3 are reserved. Then come x, y and
  // pressure as little-endian floats, and tilt_x, tilt_y and roll as little-endian int16, so -20
  // is stored as ec ff. Two reserved bytes end the frame.
  const std::vector<std::uint8_t> expected = {
      2,    2,    0,    0,                       // action, button, reserved
      0x00, 0x00, 0x80, 0x3e,                    // 0.25
      0x00, 0x00, 0x40, 0x3f,                    // 0.75
      0x00, 0x00, 0x00, 0x3f,                    // 0.5
      10,   0,    0xec, 0xff, 0xfe, 0xff, 0, 0,  // 10, -20, -2, reserved
  };
  EXPECT_EQ(bytes, expected);
}

TEST(PointerFrameDecode, DecodesAWholeFrame) {
  auto input = decode(move_frame());
  ASSERT_TRUE(input);
  // The frame's roll comes out as twist, and the button is 0 from the default frame.
  PointerInput expected{PointerAction::Move, 0, 10, -20, 30, 0.25f, 0.75f, 0.5f};
  EXPECT_EQ(*input, expected);
}

TEST(PointerFrameDecode, PayloadLength) {
  struct Case {
    std::size_t size;
    bool decodes;
  };
  for (const Case& c : {Case{0, false}, Case{1, false}, Case{23, false}, Case{24, true},
                        Case{30, true}, Case{4096, true}}) {
    auto bytes = frame_bytes(move_frame(), c.size);
    // Bytes past the 24th are set to 0xff, so a decoder that read them would differ; sizes 30 and
    // 4096 must still give the plain frame's input.
    if (c.size > kPointerFrameSize) std::fill(bytes.begin() + 24, bytes.end(), 0xff);
    auto input = decode_pointer_frame(bytes.data(), bytes.size());
    EXPECT_EQ(input.has_value(), c.decodes) << c.size;
    if (input) {
      EXPECT_EQ(*input, *decode(move_frame()));
    }
  }
  // A null payload of length 0 is refused like any payload shorter than a frame.
  EXPECT_FALSE(decode_pointer_frame(nullptr, 0));
}

TEST(PointerFrameDecode, ActionCodes) {
  struct Case {
    std::uint8_t code;
    std::optional<PointerAction> action;
  };
  // Codes 1 to 5 map to the five actions; 0, 6 and 255 reject the whole frame instead of choosing
  // a default.
  for (const Case& c : {Case{0, {}}, Case{1, PointerAction::Down}, Case{2, PointerAction::Move},
                        Case{3, PointerAction::Up}, Case{4, PointerAction::Hover},
                        Case{5, PointerAction::Leave}, Case{6, {}}, Case{255, {}}}) {
    PointerFrame frame = move_frame();
    frame.action = c.code;
    auto input = decode(frame);
    ASSERT_EQ(input.has_value(), c.action.has_value()) << int(c.code);
    if (input) {
      EXPECT_EQ(input->action, *c.action);
    }
  }
}

TEST(PointerFrameDecode, ReservedBytesChangeNothing) {
  auto bytes = frame_bytes(move_frame());
  // Indexes 2, 3, 22 and 23 are the reserved bytes of the layout above.
  for (int index : {2, 3, 22, 23}) bytes[index] = 0xa5;
  auto input = decode_pointer_frame(bytes.data(), bytes.size());
  ASSERT_TRUE(input);
  EXPECT_EQ(*input, *decode(move_frame()));
}

TEST(PointerFrameDecode, Positions) {
  struct Case {
    float in;
    float out;
  };
  // Non-finite values become 0 and finite ones are clamped to [0, 1]: -0.25 gives 0, 1.5 gives 1,
  // 0.3 is kept.
  for (const Case& c : {Case{kNaN, 0.0f}, Case{kInf, 0.0f}, Case{-kInf, 0.0f}, Case{-0.25f, 0.0f},
                        Case{1.5f, 1.0f}, Case{0.0f, 0.0f}, Case{1.0f, 1.0f}, Case{0.3f, 0.3f}}) {
    PointerFrame frame = move_frame();
    frame.x = c.in;
    frame.y = c.in;
    auto input = decode(frame);
    ASSERT_TRUE(input);
    EXPECT_EQ(input->x, c.out) << c.in;
    EXPECT_EQ(input->y, c.out) << c.in;
  }
}

TEST(PointerFrameDecode, Pressure) {
  struct Case {
    std::uint8_t action;
    float in;
    float out;
  };
  // Hover (4), Leave (5) and Up (3) give pressure 0 whatever the frame holds. For Down and Move,
  // NaN and infinity give 0 and finite values clamp to [0, 1], so 1.3 gives 1 and -0.5 gives 0.
  for (const Case& c : {Case{4, 0.7f, 0.0f}, Case{5, 0.9f, 0.0f}, Case{3, 1.0f, 0.0f},
                        Case{1, kNaN, 0.0f}, Case{1, kInf, 0.0f}, Case{2, 1.3f, 1.0f},
                        Case{2, -0.5f, 0.0f}, Case{1, 0.42f, 0.42f}}) {
    PointerFrame frame = move_frame();
    frame.action = c.action;
    frame.pressure = c.in;
    auto input = decode(frame);
    ASSERT_TRUE(input);
    EXPECT_EQ(input->pressure, c.out) << int(c.action) << " " << c.in;
  }
}

TEST(PointerFrameDecode, TiltAndRoll) {
  struct Case {
    std::int16_t tilt;
    std::int16_t tilt_out;
    std::int16_t roll;
    std::int16_t roll_out;
  };
  // Tilt clamps to [-90, 90], so 120 gives 90 and -32768 gives -90. Roll wraps into [0, 360): -10
  // gives 350, 360 gives 0, 725 gives 5, and -32768 gives 352 because -32768 = -92 * 360 + 352.
  for (const Case& c : {Case{120, 90, -10, 350}, Case{-32768, -90, 359, 359}, Case{32767, 90, 360, 0},
                        Case{-90, -90, 725, 5}, Case{45, 45, -32768, 352}, Case{-91, -90, 0, 0}}) {
    PointerFrame frame = move_frame();
    frame.tilt_x = c.tilt;
    frame.tilt_y = c.tilt;
    frame.roll = c.roll;
    auto input = decode(frame);
    ASSERT_TRUE(input);
    EXPECT_EQ(input->tilt_x, c.tilt_out) << c.tilt;
    EXPECT_EQ(input->tilt_y, c.tilt_out) << c.tilt;
    EXPECT_EQ(input->twist, c.roll_out) << c.roll;
  }
}

TEST(PointerFrameDecode, Buttons) {
  struct Case {
    std::uint8_t in;
    std::uint8_t out;
  };
  // Only 0, 1 and 2 survive; any other button code, such as 3 or 255, decodes as 0.
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{3, 0}, Case{5, 0}, Case{255, 0}}) {
    PointerFrame frame = move_frame();
    frame.button = c.in;
    auto input = decode(frame);
    ASSERT_TRUE(input);
    EXPECT_EQ(input->button, c.out) << int(c.in);
  }
}

TEST(PointerFrameDecode, DecodesUnalignedPayload) {
  // Encoding one byte into the array puts every multi-byte field at an odd address, so this checks
  // that decoding does not depend on the payload's alignment.
  std::array<std::uint8_t, kPointerFrameSize + 1> storage{};
  encode_pointer_frame(move_frame(), storage.data() + 1);
  auto input = decode_pointer_frame(storage.data() + 1, kPointerFrameSize);
  ASSERT_TRUE(input);
  EXPECT_EQ(*input, *decode(move_frame()));
}

WsClientMessage::Pointer pointer_message(std::string action) {
  WsClientMessage::Pointer message;
  message.action = std::move(action);
  message.x = 0.5f;
  message.y = 0.25f;
  return message;
}

TEST(PointerMessage, ActionWords) {
  struct Case {
    const char* text;
    PointerAction action;
  };
  // Words match exactly and case-sensitively: "Move", "UP", "drag" and the empty word all fall
  // back to Move rather than failing.
  for (const Case& c : {Case{"down", PointerAction::Down}, Case{"move", PointerAction::Move},
                        Case{"up", PointerAction::Up}, Case{"hover", PointerAction::Hover},
                        Case{"leave", PointerAction::Leave}, Case{"Move", PointerAction::Move},
                        Case{"drag", PointerAction::Move}, Case{"UP", PointerAction::Move},
                        Case{"", PointerAction::Move}}) {
    EXPECT_EQ(pointer_input_from_message(pointer_message(c.text)).action, c.action) << c.text;
  }
}

TEST(PointerMessage, Pressure) {
  struct Case {
    const char* action;
    std::optional<float> in;
    float out;
  };
  // An absent pressure gives 1.0 for down and move, while hover, up and leave always give 0. A
  // pressure that is sent passes unclamped for move-like actions, so 1.7 and -0.5 stay as sent
  // ("drag" counts as move).
  for (const Case& c : {Case{"down", {}, 1.0f}, Case{"move", {}, 1.0f}, Case{"hover", 0.5f, 0.0f},
                        Case{"up", 0.9f, 0.0f}, Case{"leave", {}, 0.0f}, Case{"move", 1.7f, 1.7f},
                        Case{"drag", -0.5f, -0.5f}}) {
    auto message = pointer_message(c.action);
    message.pressure = c.in;
    EXPECT_EQ(pointer_input_from_message(message).pressure, c.out) << c.action;
  }
}

TEST(PointerMessage, AnglesTruncateAndSaturate) {
  struct Case {
    std::optional<float> in;
    std::int16_t out;
  };
  // Angles truncate toward zero and saturate to int16. 123.9 gives 123 and -123.9 gives -123; ±1e9
  // and ±infinity hit 32767 or -32768; NaN and absent give 0. 400 is kept because messages, unlike
  // frames, do not clamp tilt or wrap roll.
  for (const Case& c : {Case{{}, 0}, Case{123.9f, 123}, Case{-123.9f, -123}, Case{-1e9f, -32768},
                        Case{1e9f, 32767}, Case{400.0f, 400}, Case{kNaN, 0}, Case{kInf, 32767},
                        Case{-kInf, -32768}, Case{32767.5f, 32767}, Case{-32768.9f, -32768}}) {
    auto message = pointer_message("move");
    message.tilt_x = c.in;
    message.tilt_y = c.in;
    message.roll = c.in;
    auto input = pointer_input_from_message(message);
    EXPECT_EQ(input.tilt_x, c.out);
    EXPECT_EQ(input.tilt_y, c.out);
    EXPECT_EQ(input.twist, c.out);
  }
}

// Position and button are neither clamped nor filtered here, unlike in the binary frame; only a
// missing button becomes 0.
TEST(PointerMessage, PositionAndButtonPassUnchanged) {
  auto message = pointer_message("down");
  message.x = 1.5f;
  message.y = -0.25f;
  message.button = 255;
  auto input = pointer_input_from_message(message);
  EXPECT_EQ(input.x, 1.5f);
  EXPECT_EQ(input.y, -0.25f);
  EXPECT_EQ(input.button, 255);
  message.button.reset();
  EXPECT_EQ(pointer_input_from_message(message).button, 0);
}

}  // namespace
}  // namespace zorvik
