// Random and mutated input through both decoders: they must never crash,
// never read past the input (the sanitizer build checks that), and keep
// their output within the documented ranges.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zorvik/core/client_message.hpp"
#include "zorvik/core/pointer.hpp"

namespace zorvik {
namespace {

void check_ranges(const PointerInput& input) {
  const auto code = static_cast<int>(input.action);
  EXPECT_GE(code, 1);
  EXPECT_LE(code, 5);
  EXPECT_LE(input.button, 2);
  for (float v : {input.x, input.y, input.pressure}) {
    EXPECT_TRUE(v >= 0.0f && v <= 1.0f) << v;
  }
  if (code >= 3) {
    EXPECT_EQ(input.pressure, 0.0f);
  }
  for (int tilt : {input.tilt_x, input.tilt_y}) {
    EXPECT_GE(tilt, -90);
    EXPECT_LE(tilt, 90);
  }
  EXPECT_GE(input.twist, 0);
  EXPECT_LE(input.twist, 359);
}

// Decodes from a heap block of exactly `size` bytes so that any read past
// the end is caught.
std::optional<PointerInput> decode_exact(const std::vector<std::uint8_t>& bytes) {
  auto block = std::make_unique<std::uint8_t[]>(bytes.size() ? bytes.size() : 1);
  if (!bytes.empty()) std::memcpy(block.get(), bytes.data(), bytes.size());
  return decode_pointer_frame(block.get(), bytes.size());
}

TEST(DecoderRobustness, RandomPointerFrames) {
  std::mt19937 random(20261213);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> length(0, 48);
  for (int i = 0; i < 50000; ++i) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length(random)));
    for (auto& b : bytes) b = static_cast<std::uint8_t>(byte(random));
    // Half of the frames get a valid action so that the value rules run.
    if (!bytes.empty() && i % 2 == 0) bytes[0] = static_cast<std::uint8_t>(1 + i % 5);
    auto input = decode_exact(bytes);
    EXPECT_EQ(input.has_value(), bytes.size() >= kPointerFrameSize && bytes[0] >= 1 && bytes[0] <= 5);
    if (input) check_ranges(*input);
  }
}

std::string mutate(std::string text, std::mt19937& random) {
  static const std::string kPieces[] = {"{",   "}",    "[",    "]",      ",",     ":",     "\"",
                                        "\\",  "null", "true", "-0",     "1e400", "1.0",   "\"type\"",
                                        "\"ping\"", "\\u",  "\\ud83d", "\xff",  "\x00", " ",   "18446744073709551616"};
  std::uniform_int_distribution<int> kind(0, 5);
  const int mutations = 1 + static_cast<int>(random() % 4);
  for (int m = 0; m < mutations; ++m) {
    const std::size_t at = text.empty() ? 0 : random() % (text.size() + 1);
    switch (kind(random)) {
      case 0:  // flip a byte
        if (at < text.size()) text[at] = static_cast<char>(random() & 0xff);
        break;
      case 1:  // delete a run
        if (at < text.size()) text.erase(at, 1 + random() % 4);
        break;
      case 2: {  // insert a piece of JSON syntax
        const auto& piece = kPieces[random() % std::size(kPieces)];
        text.insert(at, piece.size() == 0 ? std::string(1, '\0') : piece);
        break;
      }
      case 3:  // truncate
        text.resize(at);
        break;
      case 4: {  // duplicate a slice
        if (at < text.size()) {
          std::size_t len = std::min<std::size_t>(1 + random() % 16, text.size() - at);
          text.insert(at, text.substr(at, len));
        }
        break;
      }
      default:  // random byte
        text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), static_cast<char>(random() & 0xff));
        break;
    }
  }
  return text;
}

TEST(DecoderRobustness, MutatedAndRandomClientMessages) {
  const std::vector<std::string> corpus = {
      R"({"type":"client_info","info":{"device":"iPad","is_usb":false,"extended_logging":true,"host":"h"}})",
      R"({"type":"ping","time":1700000000000,"client_perf":12.5,"rtt":8})",
      R"({"time":"1700000000000","type":"ping","rtt":null})",
      R"({"type":"select_monitor","id":1})",
      R"({"type":"set_extended_logging","enabled":false})",
      R"({"type":"hotkey","key":"undo","extra":[1,2,{"a":[null]}]})",
      R"({"type":"pointer","action":"move","x":0.5,"y":0.5,"pressure":0.3,"button":0,"tiltX":3,"tilt_y":-4,"roll":10})",
      R"(["ping",5,null,1.5])",
      R"(["pointer","down",0,1,null,2,1,2,3])",
      R"({"type":"hotkey","key":"\u00e9\ud83d\ude00\"\\\/\b\f\n\r\t"})",
  };
  for (const auto& text : corpus) {
    ASSERT_TRUE(decode_client_message(text).ok()) << text;
  }

  std::mt19937 random(7);
  int accepted = 0;
  for (int i = 0; i < 40000; ++i) {
    std::string text = mutate(corpus[static_cast<std::size_t>(i) % corpus.size()], random);
    auto result = decode_client_message(text);
    if (result.ok()) {
      ++accepted;
      // Whatever the decoder accepts is valid JSON.
      EXPECT_TRUE(nlohmann::json::accept(text)) << text;
    } else {
      EXPECT_FALSE(result.error().message.empty());
    }
  }
  EXPECT_GT(accepted, 0);

  std::uniform_int_distribution<int> length(0, 64);
  for (int i = 0; i < 20000; ++i) {
    std::string text(static_cast<std::size_t>(length(random)), '\0');
    for (auto& c : text) c = static_cast<char>(random() & 0xff);
    auto result = decode_client_message(text);
    if (result.ok()) {
      EXPECT_TRUE(nlohmann::json::accept(text));
    }
  }
}

TEST(DecoderRobustness, DeepAndWideInputs) {
  // Very deep nesting stops at the limit without exhausting the stack.
  for (const char* open : {"[", "{\"a\":"}) {
    std::string text;
    for (int i = 0; i < 200000; ++i) text += open;
    auto result = decode_client_message(text);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "recursion limit exceeded");
  }
  // A wide message with many ignored members still decodes.
  std::string wide = R"({"type":"hotkey","key":"k")";
  for (int i = 0; i < 20000; ++i) wide += ",\"m" + std::to_string(i) + "\":[" + std::to_string(i) + "]";
  wide += "}";
  EXPECT_TRUE(decode_client_message(wide).ok());
}

}  // namespace
}  // namespace zorvik
