// The frame scanner against byte streams of client frames, fed whole and
// one byte at a time.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorvik/server/ws_frame_scanner.hpp"

namespace zorvik {
namespace {

// Message size limit given to the scanner. A message whose payload across all its fragments
// exceeds it is never called plain.
constexpr std::size_t kLimit = 4096;

enum : std::uint8_t { kCont = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA };

// The defaults describe a plain pointer frame: final, masked, binary, 24 bytes. The probe in
// tell() uses exactly this.
struct FrameShape {
  std::uint8_t op = kBinary;
  bool fin = true;
  std::size_t size = 24;
  bool masked = true;
  std::uint8_t reserved = 0;   // the RSV bits, already in place (0x40, 0x20, 0x10)
  // Forcing 2 or 8 produces lengths that are not in their shortest encoding, which the scanner
  // must reject.
  int length_bytes = -1;       // -1: the shortest form; 0, 2 or 8 forces a form
};

std::string frame(const FrameShape& shape) {
  std::string out;
  out.push_back(static_cast<char>((shape.fin ? 0x80 : 0) | shape.reserved | shape.op));
  const std::uint8_t mask = shape.masked ? 0x80 : 0;
  // Length form: 24 fits in the header byte itself, 300 takes the 16-bit form (0x01 0x2C), and
  // 70000 needs the 64-bit form.
  const int form = shape.length_bytes >= 0 ? shape.length_bytes : shape.size < 126 ? 0 : shape.size < 65536 ? 2 : 8;
  if (form == 0) {
    out.push_back(static_cast<char>(mask | shape.size));
  } else if (form == 2) {
    out.push_back(static_cast<char>(mask | 126));
    out.push_back(static_cast<char>(shape.size >> 8));
    out.push_back(static_cast<char>(shape.size & 0xff));
  } else {
    out.push_back(static_cast<char>(mask | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((shape.size >> shift) & 0xff));
  }
  // A fixed masking key follows. The payload is not XORed with it, because only the frame
  // structure matters to the verdicts checked here.
  if (shape.masked) out += std::string("\x01\x02\x03\x04", 4);
  out += std::string(shape.size, 'a');
  return out;
}

std::string frames(const std::vector<FrameShape>& shapes) {
  std::string out;
  for (const auto& shape : shapes) out += frame(shape);
  return out;
}

// What the scanner tells after the stream: for each complete message in
// turn, whether it is plain, read off one by one; then whether it lost track.
struct Told {
  std::vector<bool> plain;
  bool lost = false;
  bool operator==(const Told&) const = default;
};

void PrintTo(const Told& told, std::ostream* out) {
  *out << "plain {";
  for (bool plain : told.plain) *out << (plain ? " yes" : " no");
  *out << " }" << (told.lost ? ", lost" : "");
}

// Feeding the stream whole or byte by byte must give the same answer. For each message counted
// complete, plainness is read and then the message is marked read, in that order.
Told tell(const std::string& stream, bool byte_by_byte) {
  WsFrameScanner scanner(kLimit);
  if (byte_by_byte) {
    for (char c : stream) scanner.scan(&c, 1);
  } else {
    scanner.scan(stream.data(), stream.size());
  }
  Told told;
  const std::size_t complete = scanner.complete_messages();
  for (std::size_t i = 0; i < complete; ++i) {
    told.plain.push_back(scanner.next_is_plain_binary());
    scanner.message_read();
  }
  // Lost track: even a plain message afterwards is not called plain.
  const std::string probe = frame({});
  scanner.scan(probe.data(), probe.size());
  told.lost = !scanner.next_is_plain_binary();
  return told;
}

struct Case {
  const char* name;
  std::string stream;
  Told expected;
};

// Notable rows: a ping taints the message that follows it, and a fragmented binary message counts
// once. 4000 + 200 fragment bytes exceed 4096, so that message is not plain. After any protocol
// violation, messages completed earlier are still reported, but the scanner is lost.
TEST(WsFrameScanner, TellsWhichCompleteMessagesArePlainBinary) {
  const FrameShape binary;
  const std::vector<Case> cases = {
      {"three pointer frames", frames({binary, binary, binary}), {{true, true, true}, false}},
      {"text is for the loop", frames({binary, {.op = kText, .size = 40}, binary}), {{true, false, true}, false}},
      {"a ping goes with the message after it", frames({binary, {.op = kPing, .size = 4}, binary, binary}),
       {{true, false, true}, false}},
      {"pong and close too", frames({{.op = kPong, .size = 0}, binary, {.op = kClose, .size = 2}, binary}),
       {{false, false}, false}},
      {"a fragmented binary message is one plain message",
       frames({{.fin = false, .size = 10}, {.op = kCont, .fin = false, .size = 0}, {.op = kCont, .size = 14}, binary}),
       {{true, true}, false}},
      {"a ping among fragments", frames({{.fin = false, .size = 10}, {.op = kPing, .size = 1}, {.op = kCont, .size = 14}}),
       {{false}, false}},
      {"empty binary message", frames({{.size = 0}, binary}), {{true, true}, false}},
      {"a message at the limit", frames({{.size = kLimit}, binary}), {{true, true}, false}},
      {"over the limit across fragments", frames({{.fin = false, .size = 4000}, {.op = kCont, .size = 200}, binary}),
       {{false, true}, false}},
      {"16-bit length", frames({{.size = 300}, binary}), {{true, true}, false}},
      {"unmasked", frames({binary, {.masked = false}}), {{true}, true}},
      {"reserved bit", frames({binary, {.reserved = 0x40}}), {{true}, true}},
      {"reserved opcode", frames({binary, {.op = 0x3}}), {{true}, true}},
      {"reserved control opcode", frames({binary, {.op = 0xB, .size = 0}}), {{true}, true}},
      {"fragmented control frame", frames({binary, {.op = kPing, .fin = false, .size = 1}}), {{true}, true}},
      {"control frame over 125 bytes", frames({binary, {.op = kPing, .size = 126}}), {{true}, true}},
      {"continuation without a message", frames({binary, {.op = kCont}}), {{true}, true}},
      {"new message inside a fragmented one", frames({{.fin = false}, binary}), {{}, true}},
      {"16-bit length not in its shortest form", frames({binary, {.size = 24, .length_bytes = 2}}), {{true}, true}},
      {"64-bit length not in its shortest form", frames({binary, {.size = 300, .length_bytes = 8}}), {{true}, true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tell(c.stream, false), c.expected) << c.name;
    EXPECT_EQ(tell(c.stream, true), c.expected) << c.name << " (byte by byte)";
  }
}

// The second message's final fragment is one byte short, so only one message is complete. Its
// plainness is unknown until that byte arrives.
TEST(WsFrameScanner, AMessageCountsOnlyOnceItsLastByteIsScanned) {
  WsFrameScanner scanner(kLimit);
  const std::string two = frames({{}, {.fin = false, .size = 10}, {.op = kCont, .size = 14}});
  scanner.scan(two.data(), two.size() - 1);
  EXPECT_EQ(scanner.complete_messages(), 1u);
  scanner.message_read();
  EXPECT_FALSE(scanner.next_is_plain_binary());
  scanner.scan(two.data() + two.size() - 1, 1);
  EXPECT_TRUE(scanner.next_is_plain_binary());
}

TEST(WsFrameScanner, AHugeFrameIsSkippedWithoutBeingHeld) {
  // A 64-bit length far over the limit: the scanner counts the bytes past
  // and the message is not plain; it never needs the payload itself.
  WsFrameScanner scanner(kLimit);
  // 2 header bytes, 8 length bytes and 4 mask bytes: the whole header of the huge frame, with none
  // of its payload.
  std::string head = frame({.size = 70000}).substr(0, 2 + 8 + 4);
  scanner.scan(head.data(), head.size());
  const std::string chunk(10000, 'x');
  // Seven chunks of 10000 make exactly the 70000 payload bytes. After the frame is skipped, the
  // next frame is judged normally.
  for (int i = 0; i < 7; ++i) scanner.scan(chunk.data(), chunk.size());
  ASSERT_EQ(scanner.complete_messages(), 1u);
  EXPECT_FALSE(scanner.next_is_plain_binary());
  scanner.message_read();
  const std::string next = frame({});
  scanner.scan(next.data(), next.size());
  EXPECT_TRUE(scanner.next_is_plain_binary());
}

// Marking a message read before any was complete puts the scanner into its lost state for good.
TEST(WsFrameScanner, AMessageReadThatWasNeverSeenStopsItTellingAnything) {
  WsFrameScanner scanner(kLimit);
  scanner.message_read();
  const std::string next = frame({});
  scanner.scan(next.data(), next.size());
  EXPECT_FALSE(scanner.next_is_plain_binary());
}

}  // namespace
}  // namespace zorvik
