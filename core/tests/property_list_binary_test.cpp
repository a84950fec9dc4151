// Binary property lists are read as a standard reader (Python's plistlib)
// reads them, value for value, or refused with the reason: never read as
// something else.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/plist_bytes.hpp"
#include "usbmux/property_value.hpp"
#include "zorvik/core/property_list.hpp"
#include "zorvik/core/usbmux_client.hpp"

namespace zorvik {
namespace {

using namespace usbtest;
using plist_value::Kind;
using plist_value::Value;

// Wraps PropertyList::parse over a string's bytes. The string may hold NUL and high bytes, so its
// size, not a terminator, gives the length.
IoResult<PropertyList> parse(const std::string& bytes) {
  return PropertyList::parse(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// UTF-16 text, big-endian, of the given code units.
std::string utf16(const std::vector<std::uint16_t>& units) {
  // The marker's count is the number of UTF-16 code units, not bytes, so a surrogate pair counts
  // as two.
  std::string out = bplist_marker(0x6, units.size());
  for (const auto unit : units) out += big_endian(unit, 2);
  return out;
}
// Each ASCII char becomes one code unit. This gives the same text as bplist_ascii in the other
// encoding, which the duplicate-key cases compare.
std::string utf16_of(const std::string& ascii) { return utf16(std::vector<std::uint16_t>(ascii.begin(), ascii.end())); }

// An array of the given objects (1 on), as the top object.
std::string array_of(const std::vector<std::string>& values) {
  // Object 0 is the array and the given objects follow as 1, 2, and so on, so element i refers to
  // object i + 1.
  std::vector<std::uint64_t> refs;
  for (std::uint64_t i = 1; i <= values.size(); ++i) refs.push_back(i);
  std::vector<std::string> objects{bplist_array(refs)};
  objects.insert(objects.end(), values.begin(), values.end());
  return binary_plist(objects);
}

// A dictionary of one pair whose key is `key` and value true.
std::string keyed(const std::string& key) {
  // Object 0 is the dictionary, object 1 the key and object 2 the value.
  return binary_plist({bplist_dict({{1, 2}}), key, std::string("\x09")});
}

// Gives the double's IEEE bits, written big-endian in 8 bytes as the payload of an 8-byte real or
// a date.
std::string real_bits(double real) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &real, sizeof bits);
  return big_endian(bits, 8);
}

// Reals are compared by their bits, so a value such as -2.25 is checked exactly, sign included.
std::uint64_t bits_of(double real) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &real, sizeof bits);
  return bits;
}

// Raw item i of the top value, which exposes its kind and bits.
const Value& item(const PropertyList& list, std::size_t i) { return list.value().items()[i]; }

TEST(BinaryPropertyList, ValuesAreReadAsWritten) {
  struct Case {
    std::string name;
    std::string bytes;
    std::function<void(const PropertyList&)> check;
  };
  const std::vector<Case> cases = {
      {"ASCII and UTF-16 text with a surrogate pair",
       array_of({bplist_ascii("usb"), utf16({'a', 0x20AC, 0xD83D, 0xDE00, 0})}),
       [](const PropertyList& list) {
         EXPECT_EQ(list.elements()[0].as_string(), "usb");
         // 'a' takes 1 byte of UTF-8, U+20AC takes 3, the pair D83D DE00 is one code point of 4
         // bytes and the NUL takes 1. That makes 9 bytes, with the NUL kept.
         EXPECT_EQ(list.elements()[1].as_string(), std::string("a\xE2\x82\xAC\xF0\x9F\x98\x80\0", 9));
       }},
      {"an ASCII string holding a NUL", array_of({bplist_ascii(std::string("usb\0Network", 11))}),
       [](const PropertyList& list) {
         EXPECT_EQ(list.elements()[0].as_string(), std::string("usb\0Network", 11));
       }},
      {"integers of 1, 2, 4 and 8 bytes",
       array_of({"\x10\xff", "\x11" + big_endian(0xBEEF, 2), "\x12" + big_endian(0xFFFFFFFF, 4),
                 "\x13" + big_endian(~std::uint64_t{0}, 8)}),
       [](const PropertyList& list) {
         const auto elements = list.elements();
         // A one-byte 0xFF reads as 255. The 1-, 2- and 4-byte forms read unsigned here, while the
         // 8-byte form of all ones is -1.
         EXPECT_EQ(elements[0].as_integer_bits(), 0xFFu);
         EXPECT_EQ(elements[1].as_integer_bits(), 0xBEEFu);
         EXPECT_EQ(elements[2].as_integer_bits(), 0xFFFFFFFFu);
         EXPECT_EQ(elements[3].as_integer_bits(), ~std::uint64_t{0});  // -1
       }},
      {"integers of 16 bytes, within and beyond the 64-bit range",
       array_of({bplist_int128(0, ~std::uint64_t{0}), bplist_int128(~std::uint64_t{0}, std::uint64_t{1} << 63),
                 bplist_int128(1, 0), bplist_int128(~std::uint64_t{0}, (std::uint64_t{1} << 63) - 1)}),
       [](const PropertyList& list) {
         const auto elements = list.elements();
         EXPECT_EQ(elements[0].as_integer_bits(), ~std::uint64_t{0});     // 2^64 - 1
         EXPECT_EQ(elements[1].as_integer_bits(), std::uint64_t{1} << 63);  // -2^63
         // Values outside the 64-bit range keep a kind of their own, and element 2 gives no 64-bit
         // value.
         EXPECT_TRUE(item(list, 2).is(Kind::WideInteger));                 // 2^64
         EXPECT_TRUE(item(list, 3).is(Kind::WideInteger));                 // -2^63 - 1
         EXPECT_FALSE(elements[2].as_integer_bits());
       }},
      {"reals of 4 and 8 bytes and a date",
       array_of({"\x22" + big_endian(0x3FC00000, 4), "\x23" + real_bits(-2.25), "\x33" + real_bits(86400.5)}),
       [](const PropertyList& list) {
         // The 4-byte real holds single-precision 1.5. Its bits match the double 1.5, so a 4-byte
         // real is widened.
         EXPECT_TRUE(item(list, 0).is(Kind::Real));
         EXPECT_EQ(item(list, 0).bits(), bits_of(1.5));
         EXPECT_EQ(item(list, 1).bits(), bits_of(-2.25));
         // A date keeps its own kind and its 8-byte real bits unchanged.
         EXPECT_TRUE(item(list, 2).is(Kind::Date));
         EXPECT_EQ(item(list, 2).bits(), bits_of(86400.5));
       }},
      {"data, booleans and UIDs of 1 and 8 bytes",
       array_of({bplist_data(std::string("\0\xff", 2)), "\x08", "\x09", "\x80\x07", "\x87" + big_endian(0x0102, 8)}),
       [](const PropertyList& list) {
         EXPECT_TRUE(item(list, 0).is(Kind::Data));
         EXPECT_EQ(item(list, 0).text(), std::string("\0\xff", 2));
         // False and true read as bits 0 and 1.
         EXPECT_EQ(item(list, 1).bits(), 0u);
         EXPECT_EQ(item(list, 2).bits(), 1u);
         EXPECT_TRUE(item(list, 3).is(Kind::Uid));
         EXPECT_EQ(item(list, 3).bits(), 7u);
         // An 8-byte UID gives its full value, 0x0102.
         EXPECT_EQ(item(list, 4).bits(), 0x0102u);
       }},
      {"a count written as an integer of 8 bytes",
       binary_plist({"\xaf\x13" + big_endian(2, 8) + bplist_ref(1) + bplist_ref(1), "\x09"}),
       [](const PropertyList& list) { EXPECT_EQ(list.elements().size(), 2u); }},
      {"offsets and references of 16 bytes, the first 8 of each zero",
       binary_plist({"\xa1" + big_endian(1, 16), bplist_ascii("wide")}, 16, 16),
       [](const PropertyList& list) { EXPECT_EQ(list.elements()[0].as_string(), "wide"); }},
      // Object 2 starts on the second byte of object 1: each is read from
      // its own offset.
      {"two objects sharing bytes",
       [] {
         // The objects are an array referring to 1 and 2, the ASCII object, and an empty object 2
         // whose offset is rewritten below.
         std::string list = binary_plist({bplist_array({1, 2}), "\x52\x51\x41", ""});
         // The trailer takes the last 32 bytes, and the offset table, three entries of 4 bytes,
         // takes the 12 before it.
         const std::size_t table = list.size() - 32 - 12;
         const std::string second = big_endian(8 + 9 + 1, 4);  // one past object 1's offset
         // table + 8 is the third entry, object 2's.
         list.replace(table + 8, 4, second);
         return list;
       }(),
       [](const PropertyList& list) {
         EXPECT_EQ(list.elements()[0].as_string(), "QA");
         EXPECT_EQ(list.elements()[1].as_string(), "A");
       }},
  };
  for (const auto& c : cases) {
    // The trace names the case in any failure. ASSERT ends the case before check runs on a failed
    // parse.
    SCOPED_TRACE(c.name);
    auto parsed = parse(c.bytes);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    c.check(parsed.value());
  }
}

TEST(BinaryPropertyList, WhatReadersWouldReadDifferentlyIsRefused) {
  // Every refusal message starts with this prefix, and the cases below give only the rest.
  const std::string refused = "binary property list: ";
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  // Each case pairs bytes that a lax reader could take as some other value with the exact reason
  // expected.
  std::vector<Case> cases = {
      {"a key twice", binary_plist({bplist_dict({{1, 2}, {1, 3}}), bplist_ascii("DeviceID"), bplist_int(5), bplist_int(6)}),
       "key \"DeviceID\" twice in one dictionary"},
      {"one key as ASCII and as UTF-16",
       binary_plist({bplist_dict({{1, 3}, {2, 3}}), bplist_ascii("DeviceID"), utf16_of("DeviceID"), bplist_int(6)}),
       "key \"DeviceID\" twice in one dictionary"},
      {"a key that is an integer", keyed(bplist_int(1)), "dictionary key that is not a string"},
      {"a key that is data", keyed(bplist_data("DeviceID")), "dictionary key that is not a string"},
      {"a key that is an array", keyed(bplist_array({})), "dictionary key that is not a string"},
      {"a lone high surrogate at the end", keyed(utf16({'I', 'D', 0xD800})), "UTF-16 string holding a lone surrogate"},
      {"a lone low surrogate", array_of({utf16({0xDC00, 'a'})}), "UTF-16 string holding a lone surrogate"},
      {"a high surrogate before no low one", array_of({utf16({0xDBFF, 0xD800, 0xDC00})}),
       "UTF-16 string holding a lone surrogate"},
      {"ASCII text with a byte above 0x7f", array_of({bplist_ascii("caf\xe9")}),
       "ASCII string holding a byte above 0x7f"},
      {"a count of 16 bytes", binary_plist({"\xaf\x14" + big_endian(0, 8) + big_endian(1, 8) + bplist_ref(0)}),
       "bad element count"},
      {"a length of 16 bytes", array_of({"\x5f\x14" + big_endian(0, 8) + big_endian(1, 8) + "A"}), "bad length"},
      {"a count that is a string", binary_plist({"\xaf\x51\x01" + bplist_ref(0)}), "bad element count"},
      // Fields wider than 8 bytes whose leading byte is not zero: a reader
      // keeping their last 8 bytes would read object 0 or 1.
      {"an offset beyond 64 bits",
       [] {
         // Reference size is 4 and offset size is 9 for the one object, so its offset entry is the
         // 9 bytes before the 32-byte trailer.
         std::string list = binary_plist({bplist_array({})}, 4, 9);
         // A nonzero leading byte puts the offset at or above 2^64, while its last 8 bytes alone
         // would still name a real object.
         list[list.size() - 32 - 9] = '\x01';
         return list;
       }(),
       "object offset out of range"},
      {"a reference beyond 64 bits", binary_plist({"\xa1" + std::string("\x01") + big_endian(1, 8), "\x09"}, 9),
       "object reference out of range"},
      {"an offset into the header",
       [] {
         // Two objects with 4-byte offsets, so the last entry is object 1's.
         std::string list = binary_plist({bplist_array({1}), "\x09"});
         // Offset 0 points into the 8-byte header, where no object can start.
         list.replace(list.size() - 32 - 4, 4, big_endian(0, 4));
         return list;
       }(),
       "object offset out of range"},
  };
  // Each marker is followed by 16 zero bytes, so the refusal comes from the marker itself and not
  // from running out of bytes.
  for (const std::uint8_t marker : {0x00, 0x0C, 0x0D, 0x0E, 0x0F, 0x15, 0x1F, 0x20, 0x21, 0x24, 0x30, 0x34, 0x70, 0x88,
                                    0x8F, 0x90, 0xB0, 0xC1, 0xE0, 0xF0}) {
    // Builds lower-case hex of the marker from its two nibbles, so 0xC1 gives "0xc1", matching the
    // error text.
    static const char digits[] = "0123456789abcdef";
    const std::string hex = std::string("0x") + digits[marker >> 4] + digits[marker & 0xF];
    cases.push_back({"marker " + hex, array_of({std::string(1, static_cast<char>(marker)) + std::string(16, '\0')}),
                     "unknown object marker " + hex});
  }
  // Key k is object 1 + k, and each value starts as object 0, the dictionary itself.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  // Object 0 stays empty until all pairs are known, then the dictionary replaces it.
  std::vector<std::string> objects{""};
  // This is one key over kPropertyListMaxDictionaryKeys, which the message gives as 65536, so
  // 65,537 keys.
  for (std::uint64_t k = 0; k < kPropertyListMaxDictionaryKeys + 1; ++k) {
    pairs.emplace_back(1 + k, 0);
    objects.push_back(bplist_ascii("k" + std::to_string(k)));
  }
  objects[0] = bplist_dict(pairs);
  cases.push_back({"65,537 keys", binary_plist(objects), "more than 65536 keys in one dictionary"});
  // 65,536 keys are read: every one holds the last object.
  pairs.pop_back();
  // Object 65,537, the dropped key, becomes the value "last", and every remaining pair now refers
  // to it.
  objects.back() = bplist_ascii("last");
  for (auto& pair : pairs) pair.second = objects.size() - 1;
  objects[0] = bplist_dict(pairs);
  // With exactly the limit the list reads, and k65535, object 65,536, maps to "last".
  auto many = parse(binary_plist(objects));
  ASSERT_TRUE(many.ok()) << many.error().message;
  EXPECT_EQ(many->member("k65535")->as_string(), "last");

  // Each case must fail as InvalidData with the prefix plus its exact reason.
  for (const auto& c : cases) {
    auto parsed = parse(c.bytes);
    ASSERT_FALSE(parsed.ok()) << c.name;
    EXPECT_EQ(parsed.error().kind, IoErrorKind::InvalidData) << c.name;
    EXPECT_EQ(parsed.error().message, refused + c.error) << c.name;
  }
}

}  // namespace
}  // namespace zorvik
