// Property lists from the daemon: whatever arrives, parsing gives a value or
// an error, never a crash.
#include <random>

#include <gtest/gtest.h>

#include "zorvik/core/property_list.hpp"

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
