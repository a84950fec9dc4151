// Property lists from the daemon: whatever arrives, parsing gives a value or
// an error, never a crash.
#include <random>

#include <gtest/gtest.h>

#include "zorvik/core/property_list.hpp"
#include "zorvik/core/usbmux_client.hpp"

namespace zorvik {
namespace {

IoResult<PropertyList> parse(const std::string& bytes) {
  return PropertyList::parse(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

TEST(PropertyList, ReadsXmlAndBinaryForms) {
  auto xml = parse(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>Number</key><integer>-1</integer>"
      "<key>MessageType</key><string>Attached</string></dict></plist>");
  ASSERT_TRUE(xml.ok());
  EXPECT_EQ(xml->member("Number")->as_integer_bits(), std::uint64_t(-1));
  EXPECT_EQ(xml->member("MessageType")->as_string(), "Attached");
  EXPECT_FALSE(xml->member("Missing"));
  EXPECT_FALSE(xml->member("Number")->as_string());

  // {"A": 7} written by a binary writer.
  const std::string binary("bplist00\xd1\x01\x02QA\x10\x07\x08\x0b\x0d\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00"
                           "\x00\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x0f",
                           50);
  auto parsed = parse(binary);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->member("A")->as_integer_bits(), 7u);
}

// A binary list may hold a (UTF-16) string with a NUL inside. Found by
// fuzzing: an "Attached" event whose "ConnectionType" was such a string
// stopped the whole process inside libplist.
TEST(PropertyList, StringWithANulInsideIsReadWhole) {
  const std::string event(
      "\x62\x70\x6c\x69\x73\x74\x30\x30\xd3\x01\x02\x03\x04\x05\x06\x58\x44\x65\x76\x69\x63\x65\x49\x44\x5b"
      "\x4d\x65\x73\x73\x61\x67\x65\x54\x79\x70\x65\x5a\x50\x72\x6f\x70\x65\x72\x74\x69\x65\x73\x10\x05\x58"
      "\x41\x74\x74\x61\x63\x68\x65\x64\xd3\x07\x01\x08\x09\x04\x0a\x5e\x43\x6f\x6e\x6e\x65\x63\x74\x69\x6f"
      "\x6e\x54\x79\x70\x65\x5c\x53\x65\x72\x69\x61\x6c\x4e\x3c\x69\x6e\x74\x65\x67\x65\x72\x3e\x5d\x30\x30"
      "\x30\xe3\x00\x00\x00\x00\x00\x00\x00\x30\x41\x08\x0f\x18\x24\x2f\x31\x3a\x41\x50\x5d\x61\x00\x00\x00"
      "\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x0b\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x6f",
      154);
  auto parsed = parse(event);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->member("MessageType")->as_string(), "Attached");
  EXPECT_EQ(usbmux_device_id(parsed.value()), 5u);
  EXPECT_FALSE(passes_connection_filter(parsed.value()));  // not "usb" nor "direct"
  const auto type = parsed->member("Properties")->member("ConnectionType")->as_string();
  ASSERT_TRUE(type);
  // Read whole, with its NUL, so it matches no connection type.
  EXPECT_NE(type->find('\0'), std::string::npos);
  EXPECT_EQ(type->size(), 15u);
}

// A bounded run of damaged inputs: random bytes behind each form's prefix,
// and valid documents cut or flipped at random places.
TEST(PropertyList, DamagedInputGivesAnErrorOrAValue) {
  std::mt19937 rng(20261213);
  const std::vector<std::string> seeds = {
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>DeviceList</key><array><dict><key>DeviceID</key>"
      "<integer>5</integer></dict></array></dict></plist>",
      std::string("bplist00\xd1\x01\x02QA\x10\x07\x08\x0b\x0d\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00"
                  "\x00\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x0f",
                  50),
      "bplist00", "<?xml", "<plist><dict><key>a</key>",
  };
  for (int round = 0; round < 3000; ++round) {
    std::string input = seeds[rng() % seeds.size()];
    switch (rng() % 3) {
      case 0:
        input.resize(rng() % (input.size() + 1));
        break;
      case 1:
        for (int flips = 1 + rng() % 4; flips > 0 && !input.empty(); --flips) {
          input[rng() % input.size()] = static_cast<char>(rng());
        }
        break;
      case 2:
        for (int extra = rng() % 64; extra > 0; --extra) input.push_back(static_cast<char>(rng()));
        break;
    }
    auto result = parse(input);
    if (result.ok()) {
      (void)result->is_dictionary();
      (void)result->elements();
    } else {
      EXPECT_EQ(result.error().kind, IoErrorKind::InvalidData);
    }
  }
}

}  // namespace
}  // namespace zorvik
