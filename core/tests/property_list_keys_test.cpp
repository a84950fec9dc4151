// Finding a key that a dictionary holds twice: the same verdicts in either
// form and encoding, and work in proportion to the key bytes the list is
// charged for, however the keys are ordered, encoded and shared. The work
// is counted, not timed: a check that sorted the keys of every dictionary
// it reached, comparing them unit by unit, did seven times as much on a
// list of 30 KB (0.6 s of CPU) and is caught here on any machine.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/hostile_property_lists.hpp"
#include "support/plist_bytes.hpp"
#include "usbmux/distinct_keys.hpp"
#include "usbmux/property_list_binary.hpp"
#include "usbmux/property_list_xml.hpp"
#include "usbmux/property_value.hpp"
#include "zorvik/core/property_list.hpp"

namespace zorvik {
namespace {

using namespace usbtest;
using plist_keys::KeyWork;
using plist_value::Kind;
using plist_value::Value;

bool is_binary(const std::string& list) { return list.starts_with("bplist00"); }

IoResult<Value> read(const std::string& list, KeyWork* work) {
  if (is_binary(list)) {
    return read_binary_property_list(reinterpret_cast<const std::uint8_t*>(list.data()), list.size(), work);
  }
  return read_xml_property_list(list, work);
}

// UTF-16 text of the given units.
std::string utf16(const std::u16string& units) {
  std::string out = bplist_marker(0x6, units.size());
  for (const char16_t unit : units) out += big_endian(unit, 2);
  return out;
}

// A binary dictionary of the given key objects, each holding true.
std::string binary_dictionary(const std::vector<std::string>& keys) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  std::vector<std::string> objects{"", "\x09"};
  for (const auto& key : keys) {
    pairs.emplace_back(objects.size(), 1);
    objects.push_back(key);
  }
  objects[0] = bplist_dict(pairs);
  return binary_plist(objects);
}

std::string xml_dictionary(const std::vector<std::string>& keys) {
  std::string out = "<plist><dict>";
  for (const auto& key : keys) out += "<key>" + key + "</key><true/>";
  return out + "</dict></plist>";
}

// `count` keys "k0", "k1", ... as ASCII objects.
std::vector<std::string> numbered_keys(std::size_t count) {
  std::vector<std::string> keys;
  for (std::size_t k = 0; k < count; ++k) keys.push_back(bplist_ascii("k" + std::to_string(k)));
  return keys;
}

TEST(PropertyListKeys, AKeyHeldTwiceIsFoundWhateverItsEncodingAndPlace) {
  const std::string long_text(1000, 'x');
  const std::u16string wide = u"\u20AC" + std::u16string(999, u'x');
  const auto twice = [](const std::string& shown) { return "key \"" + shown + "\" twice in one dictionary"; };
  struct Case {
    std::string name;
    std::string list;
    std::string error;  // empty: read
  };
  std::vector<std::string> many = numbered_keys(70);
  many.push_back(bplist_utf16_of("k69"));
  std::vector<std::string> most = numbered_keys(kPropertyListMaxDictionaryKeys);
  most.back() = bplist_ascii("k0");
  const std::vector<Case> cases = {
      {"one text in ASCII and in UTF-16, long",
       binary_dictionary({bplist_ascii(long_text), bplist_ascii("a"), bplist_utf16_of(long_text)}),
       twice(std::string(32, 'x') + "...")},
      {"UTF-16 beyond a byte, twice", binary_dictionary({utf16(wide), bplist_ascii("a"), utf16(wide)}),
       twice("?" + std::string(31, 'x') + "...")},
      {"UTF-16 units alike but for their high byte",
       binary_dictionary({utf16(u"\u0141b"), utf16(u"Ab"), bplist_ascii("Ab")}), twice("Ab")},
      {"units of U+0100 and more against bytes",
       binary_dictionary({utf16(u"\u0161"), bplist_ascii("a"), utf16(u"a\u0100")}), ""},
      {"one text a prefix of another", binary_dictionary({bplist_ascii("DeviceID"), bplist_utf16_of("DeviceIDs")}), ""},
      {"of two keys held twice, the first in order named",
       binary_dictionary({bplist_ascii("zz"), bplist_ascii("ab"), bplist_utf16_of("zz"), bplist_utf16_of("ab")}),
       twice("ab")},
      {"71 keys, the last the one before it in UTF-16", binary_dictionary(many), twice("k69")},
      {"65,536 keys, the last the first again", binary_dictionary(most), twice("k0")},
      {"XML, of two keys held twice, the first in order named", xml_dictionary({"zz", "\xC3\xA9", "zz", "\xC3\xA9"}),
       twice("zz")},
      {"XML keys alike but for their last byte", xml_dictionary({"ab\xC3\xA9", "ab\xC3\xA8", "ab"}), ""},
      // Found by fuzzing: an empty text stands nowhere, and is compared as such.
      {"XML, the empty key twice", xml_dictionary({"", "a", ""}), twice("")},
      {"the empty key in ASCII and in UTF-16", binary_dictionary({bplist_utf16_of(""), bplist_ascii("")}), twice("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = PropertyList::parse(reinterpret_cast<const std::uint8_t*>(c.list.data()), c.list.size());
    if (c.error.empty()) {
      EXPECT_TRUE(parsed.ok()) << parsed.error().message;
      continue;
    }
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message, (is_binary(c.list) ? "binary property list: " : "XML property list: ") + c.error);
  }
}

// What a dictionary's keys are charged through the tree: a node each and
// the bytes of its text (a binary dictionary once for every reference).
std::uint64_t key_bytes_charged(const Value& value) {
  if (!value.is(Kind::Dictionary) && !value.is(Kind::Array)) return 0;
  std::uint64_t charged = 0;
  for (std::size_t i = 0; i < value.item_count(); ++i) {
    const Value& item = value.items()[i];
    if (value.is(Kind::Dictionary) && i % 2 == 0) {
      charged += kPropertyListNodeBytes + item.text().size();
    } else {
      charged += key_bytes_charged(item);
    }
  }
  return charged;
}

// The check's work: code units hashed or compared, and steps over hashes
// and texts, at most this many for every byte its keys are charged, on every
// pass over the list (a binary list is checked, then read). The check does
// about one (a byte hashed, UTF-16 twice; a few steps for a key charged 128
// bytes besides its text); a sort of the keys compared unit by unit did 4.7
// to 8.6 on the lists of long keys in one byte a unit below.
constexpr std::uint64_t kWorkPerByteCharged = 3;

TEST(PropertyListKeys, FindingAKeyHeldTwiceTakesWorkInProportionToTheKeysCharged) {
  // Keys of 1 KiB of U+20AC but for their ends, in UTF-16: beyond a byte.
  std::vector<std::string> wide_keys;
  for (const auto& key : in_the_worst_order(key_texts_alike_but_their_ends(fifteen_lengths(1024)))) {
    std::u16string units(key.size() - 2, u'\u20AC');
    units += static_cast<char16_t>(key[key.size() - 2]);
    units += static_cast<char16_t>(key.back());
    wide_keys.push_back(utf16(units));
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> wide_pairs;
  std::vector<std::string> wide_objects{bplist_array(std::vector<std::uint64_t>(100, 1)), ""};
  for (const auto& key : wide_keys) {
    wide_pairs.emplace_back(wide_objects.size(), 2 + wide_keys.size());
    wide_objects.push_back(key);
  }
  wide_objects[1] = bplist_dict(wide_pairs);
  wide_objects.push_back("\x09");
  struct Case {
    std::string name;
    std::string list;
  };
  // The work a byte does not grow with the size: a tenth of the hostile
  // lists (or less) keeps the test short under the sanitizers.
  const std::vector<Case> cases = {
      {"binary, one dictionary of 15 keys of 1 KiB reached 347 times", dictionary_reached_many_times(347)},
      {"binary, the same with keys of 4 KiB, 103 times", dictionary_reached_many_times(103, fifteen_lengths(4096))},
      {"binary, the same with keys of 1 to 8 KiB, 92 times",
       dictionary_reached_many_times(92, lengths_from_1_to_8_kib())},
      {"binary, 347 dictionaries sharing 15 keys of 1 KiB", dictionaries_sharing_their_keys(347)},
      {"binary, 15 UTF-16 keys of 1 KiB beyond a byte reached 100 times", binary_plist(wide_objects)},
      {"binary, 4,096 UTF-16 keys alike but for their ends", keys_alike_but_their_ends(4096)},
      {"XML, 8 dictionaries of 15 keys of 1 KiB", xml_dictionaries_of_keys_alike(8)},
      {"XML, one dictionary of 256 keys of 1 KiB", xml_dictionary_of_keys_alike(256)},
      {"XML, 6,000 short keys", colliding_keys_dictionary(6000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyWork work;
    auto read_list = read(c.list, &work);
    ASSERT_TRUE(read_list.ok()) << read_list.error().message;
    const std::uint64_t passes = is_binary(c.list) ? 2 : 1;
    const std::uint64_t charged = key_bytes_charged(read_list.value());
    EXPECT_LE(work.units + work.steps, kWorkPerByteCharged * passes * charged)
        << work.units << " units and " << work.steps << " steps for " << charged << " bytes charged a pass";
    std::printf("%s: %.3f units and steps a byte charged\n", c.name.c_str(),
                static_cast<double>(work.units + work.steps) / static_cast<double>(passes * charged));
  }
  // Refused for the value limit in the first pass, with no more work done
  // than the limit allows.
  KeyWork work;
  auto over = read(dictionary_reached_many_times(3473), &work);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message,
            "binary property list: expands beyond " + std::to_string(kPropertyListMaxValueBytes) + " bytes");
  EXPECT_LE(work.units + work.steps, kWorkPerByteCharged * kPropertyListMaxValueBytes)
      << work.units << " units and " << work.steps << " steps";
}

}  // namespace
}  // namespace zorvik
