// Property lists from the daemon: whatever arrives, parsing gives a value or
// an error, never a crash.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/resident_peak.hpp"
#include "support/thread_sanitizer.hpp"
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "support/hostile_property_lists.hpp"
#include "support/plist_bytes.hpp"
#include "usbmux/property_value.hpp"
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
// stopped the whole process inside libplist. (As found, its serial number
// was ASCII text holding the byte 0xe3, which no reader takes for ASCII: it
// is refused; here that byte is a 'c'.)
TEST(PropertyList, StringWithANulInsideIsReadWhole) {
  std::string event(
      "\x62\x70\x6c\x69\x73\x74\x30\x30\xd3\x01\x02\x03\x04\x05\x06\x58\x44\x65\x76\x69\x63\x65\x49\x44\x5b"
      "\x4d\x65\x73\x73\x61\x67\x65\x54\x79\x70\x65\x5a\x50\x72\x6f\x70\x65\x72\x74\x69\x65\x73\x10\x05\x58"
      "\x41\x74\x74\x61\x63\x68\x65\x64\xd3\x07\x01\x08\x09\x04\x0a\x5e\x43\x6f\x6e\x6e\x65\x63\x74\x69\x6f"
      "\x6e\x54\x79\x70\x65\x5c\x53\x65\x72\x69\x61\x6c\x4e\x3c\x69\x6e\x74\x65\x67\x65\x72\x3e\x5d\x30\x30"
      "\x30\xe3\x00\x00\x00\x00\x00\x00\x00\x30\x41\x08\x0f\x18\x24\x2f\x31\x3a\x41\x50\x5d\x61\x00\x00\x00"
      "\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x0b\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x6f",
      154);
  const std::size_t high = event.find('\xe3');
  ASSERT_NE(high, std::string::npos);
  auto as_found = parse(event);
  ASSERT_FALSE(as_found.ok());
  EXPECT_EQ(as_found.error().message, "binary property list: ASCII string holding a byte above 0x7f");
  event[high] = 'c';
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

// A binary key may hold a NUL, as UTF-16 or ASCII text: libplist's key
// getter stops the process on one, so such a list is refused, whether the
// key is met first as a key or first as a value; a string value with a NUL
// inside is still read.
TEST(PropertyList, KeyHoldingANulIsRefused) {
  using namespace usbtest;
  std::string utf16 = bplist_marker(0x6, 10);
  for (const char c : std::string("DeviceID\0x", 10)) utf16 += big_endian(static_cast<unsigned char>(c), 2);
  const std::string ascii = bplist_ascii(std::string("DeviceID\0x", 10));
  const std::string refused = "binary property list: dictionary key holding a NUL";
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // empty: read
  };
  const std::vector<Case> cases = {
      {"UTF-16 key", binary_plist({bplist_dict({{1, 2}, {3, 4}}), utf16, bplist_int(5), bplist_ascii("Other"),
                                   bplist_int(6)}),
       refused},
      {"ASCII key", binary_plist({bplist_dict({{1, 2}}), ascii, bplist_int(5)}), refused},
      // An array holding the text and then a dictionary using it as a key.
      {"text read as a value first, then as a key",
       binary_plist({bplist_array({1, 2}), utf16, bplist_dict({{1, 3}}), bplist_int(5)}), refused},
      {"the same text as a value only", binary_plist({bplist_dict({{1, 2}}), bplist_ascii("Name"), utf16}), ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.ok()) << c.name << ": " << parsed.error().message;
      EXPECT_EQ(parsed->member("Name")->as_string(), std::string("DeviceID\0x", 10)) << c.name;
      continue;
    }
    ASSERT_FALSE(parsed.ok()) << c.name;
    EXPECT_EQ(parsed.error().message, c.error) << c.name;
  }
}

// How many arrays lie inside one another from this value down the first elements.
std::size_t array_depth(const PropertyList& value) {
  std::size_t depth = 0;
  std::optional<PropertyList> at;
  for (const PropertyList* node = &value; node->is_array(); node = &*at) {
    ++depth;
    auto elements = node->elements();
    if (elements.empty()) break;
    at.emplace(std::move(elements.front()));
  }
  return depth;
}

// A top array holding, first, a chain of `second` arrays inside one another
// and then a chain of `first` arrays whose last holds that same chain.
std::string chain_reached_twice(std::uint64_t first, std::uint64_t second) {
  using namespace usbtest;
  const std::uint64_t shared = 1 + first;  // the shared chain's head
  std::vector<std::string> objects{bplist_array({shared, 1})};
  for (std::uint64_t i = 1; i <= first; ++i) objects.push_back(bplist_array({i == first ? shared : i + 1}));
  for (std::uint64_t i = 0; i < second; ++i) {
    objects.push_back(i + 1 == second ? bplist_array({}) : bplist_array({shared + i + 1}));
  }
  return binary_plist(objects);
}

// The parser builds and frees its values recursively: a list nested deeper
// than any message needs is refused before it gets there (200,000 levels
// took the process down with a stack overflow). Binary lists can also loop.
TEST(PropertyList, NestingBeyondTheLimitIsRefusedBeforeParsing) {
  using namespace usbtest;
  std::string dicts = "<plist>";
  for (int i = 0; i < 65; ++i) dicts += "<dict><key>k</key>";
  dicts += "<true/>";
  for (int i = 0; i < 65; ++i) dicts += "</dict>";
  dicts += "</plist>";
  std::string plists;
  for (int i = 0; i < 200000; ++i) plists += "<plist>";
  // libplist took an empty array for one holding everything after it, past
  // the plist element's end: a second value, or text after the document.
  const auto arrays = [](std::size_t depth) {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += "<array>";
    for (std::size_t i = 0; i < depth; ++i) out += "</array>";
    return out;
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // empty: parsed
    std::size_t depth = 0;
  };
  const std::vector<Case> cases = {
      {"XML, 64 levels", deep_xml_plist(64), "", 64},
      {"XML, 65 levels", deep_xml_plist(65), "XML property list: nested deeper than 64 levels"},
      {"XML, 200,000 levels", deep_xml_plist(200000), "XML property list: nested deeper than 64 levels"},
      {"XML, 65 dictionaries", dicts, "XML property list: nested deeper than 64 levels"},
      {"XML, 200,000 unclosed plist elements", plists, "XML property list: element <plist> inside <plist>"},
      {"XML, an empty array and 63 levels after it", "<plist><array/>" + arrays(63) + "</plist>",
       "XML property list: more than one value in <plist>"},
      {"XML, an empty array and 64 levels after it", "<plist><array/>" + arrays(64) + "</plist>",
       "XML property list: more than one value in <plist>"},
      {"XML, an empty array and 200,000 levels after its plist", "<plist><array/></plist>" + arrays(200000),
       "XML property list: junk after document element at line 1, column 23"},
      {"binary, 64 levels", deep_binary_plist(64), "", 64},
      {"binary, 65 levels", deep_binary_plist(65), "binary property list: nested deeper than 64 levels"},
      {"binary, 200,000 levels", deep_binary_plist(200000), "binary property list: nested deeper than 64 levels"},
      {"binary, an array holding itself", binary_plist({bplist_array({0})}), "binary property list: reference loop"},
      // The top holds a chain first directly, then again below a chain of
      // 10: the second time, its levels count below those 10 and the top.
      {"binary, a chain of 53 reached again through a chain of 10", chain_reached_twice(10, 53), "", 54},
      {"binary, a chain of 60 reached again through a chain of 10", chain_reached_twice(10, 60),
       "binary property list: nested deeper than 64 levels"},
      {"binary, a chain of 10 reached again through a chain of 60", chain_reached_twice(60, 10),
       "binary property list: nested deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.ok()) << c.name << ": " << parsed.error().message;
      EXPECT_EQ(array_depth(parsed.value()), c.depth) << c.name;
      continue;
    }
    ASSERT_FALSE(parsed.ok()) << c.name;
    EXPECT_EQ(parsed.error().kind, IoErrorKind::InvalidData) << c.name;
    EXPECT_EQ(parsed.error().message, c.error) << c.name;
  }
}

const std::string kTooLarge =
    "binary property list: expands beyond " + std::to_string(kPropertyListMaxValueBytes) + " bytes";
const std::string kXmlTooLarge =
    "XML property list: expands beyond " + std::to_string(kPropertyListMaxValueBytes) + " bytes";

// An XML array of `count` true values, 7 bytes each and a node to the parser.
std::string xml_trues(std::size_t count) {
  std::string out = "<plist><array>";
  out.reserve(out.size() + count * 7 + 16);
  for (std::size_t i = 0; i < count; ++i) out += "<true/>";
  return out + "</array></plist>";
}

// The parser copies a binary object out again for every reference to it, so
// what it would allocate is counted before it runs, each reference in full:
// a list of 110 KB took it about 1 GB, one of 5 MB terabytes. Writers share
// keys, numbers and whole dictionaries among a reply's entries, which must
// still be read. XML shares nothing, but each value costs a node: 10 MiB of
// them took about 160 MB.
TEST(PropertyList, ExpansionBeyondTheLimitIsRefusedBeforeParsing) {
  using namespace usbtest;
  constexpr std::size_t kNode = kPropertyListNodeBytes;
  constexpr std::size_t kLimit = kPropertyListMaxValueBytes;
  // 40 levels, each array holding the next one twice: 2^40 values once copied out.
  std::vector<std::string> doubling;
  for (std::uint64_t i = 0; i < 40; ++i) doubling.push_back(bplist_array({i + 1, i + 1}));
  doubling.push_back(bplist_array({}));
  // 200 references to one dictionary of 12 pairs, whose values are one string.
  std::vector<std::string> dictionary_objects = {bplist_array(std::vector<std::uint64_t>(200, 1)), "",
                                                 bplist_ascii("USB")};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  for (const char* key : {"ConnectionType", "ConnectionSpeed", "DeviceID", "LocationID", "ProductID", "SerialNumber",
                          "USBSerialNumber", "UDID", "EscapedFullServiceName", "InterfaceIndex", "NetworkAddress",
                          "Version"}) {
    pairs.emplace_back(dictionary_objects.size(), 2);
    dictionary_objects.push_back(bplist_ascii(key));
  }
  dictionary_objects[1] = bplist_dict(pairs);
  const std::string shared_dictionary = binary_plist(dictionary_objects);
  // The list's values at the limit exactly: an array (one node) of 1,000
  // references to 66,000 bytes of data and one reference to as many bytes
  // as the limit leaves.
  const auto at_limit = [&](std::size_t beyond) {
    const std::size_t shared = 66000;
    const std::size_t rest = kLimit - kNode - 1000 * (kNode + shared) - kNode + beyond;
    std::vector<std::uint64_t> refs(1000, 1);
    refs.push_back(2);
    return binary_plist(
        {bplist_array(refs), bplist_data(std::string(shared, 'D')), bplist_data(std::string(rest, 'R'))});
  };
  // 1,000 references to text of 23,000 characters: within the limit as
  // ASCII, beyond it as UTF-16, which the parser makes room for as 3 bytes
  // of UTF-8 a unit.
  const auto texts = [](const std::string& text) {
    return binary_plist({bplist_array(std::vector<std::uint64_t>(1000, 1)), text});
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // empty: parsed
    std::size_t elements = 0;
  };
  const std::vector<Case> cases = {
      {"110,060 bytes: 10,000 references to a string of 100,000", shared_string_plist(10000, 100000), kTooLarge},
      {"5 MB: 2,500,000 references to a string of 2,500,000", shared_string_plist(2500000, 2500000), kTooLarge},
      {"40 levels of arrays holding the next twice", binary_plist(doubling), kTooLarge},
      {"200 references to one dictionary", shared_dictionary, "", 200},
      {"a string shared by 14 entries", binary_plist({bplist_array(std::vector<std::uint64_t>(14, 1)),
                                                      bplist_ascii("DeviceID")}),
       "", 14},
      {"values at the limit", at_limit(0), "", 1001},
      {"values one byte beyond the limit", at_limit(1), kTooLarge},
      {"ASCII text of 23,000 bytes referred to 1,000 times", texts(bplist_ascii(std::string(23000, 'T'))), "", 1000},
      {"UTF-16 text of 23,000 units referred to 1,000 times", texts(bplist_utf16(0x20AC, 23000)), kTooLarge},
      {"XML, 540,000 values in 3.8 MB", xml_trues(540000), kXmlTooLarge},
      {"XML, 20,000 values", xml_trues(20000), "", 20000},
      {"a string beyond the object table", binary_plist({bplist_marker(0x5, 100)}),
       "binary property list: object runs past the object table"},
      {"a length that is no integer", binary_plist({std::string("\x5f\x50")}), "binary property list: bad length"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.ok()) << c.name << ": " << parsed.error().message;
      EXPECT_EQ(parsed->elements().size(), c.elements) << c.name;
      continue;
    }
    ASSERT_FALSE(parsed.ok()) << c.name;
    EXPECT_EQ(parsed.error().kind, IoErrorKind::InvalidData) << c.name;
    EXPECT_EQ(parsed.error().message, c.error) << c.name;
  }
  EXPECT_EQ(shared_string_plist(10000, 100000).size(), 110060u);

  // The shared dictionary is read through every reference.
  auto entries = parse(shared_dictionary);
  ASSERT_TRUE(entries.ok());
  for (const auto& entry : entries->elements()) EXPECT_EQ(entry.member("ConnectionType")->as_string(), "USB");
}

const std::string kInternalSubset = "XML property list: internal subset in the document type";
const std::string kNotAList = "not a property list: neither \"<?xml\" nor \"<plist\" at its start, and no binary header";

// Why a hostile list of hostile_property_lists() is refused; nothing for those read.
std::optional<std::string> refused_hostile_reason(const std::string& name) {
  if (name.starts_with("doctype subset") || name.starts_with("spaced subset")) return kInternalSubset;
  if (name.starts_with("XML Attached event for 999")) return kNotAList;
  // A processing instruction needs a target name.
  if (name.starts_with("instruction")) return "XML property list: not well-formed (invalid token) at line 1, column 23";
  const std::map<std::string, std::string> binary = {
      {"binary Attached event with DeviceID twice", "key \"DeviceID\" twice in one dictionary"},
      {"binary key Device, a lone surrogate, ID", "UTF-16 string holding a lone surrogate"},
      {"binary element count of 16 bytes", "bad element count"},
      {"binary 3,473 references to one dictionary of 15 keys of 1 KiB alike but for their ends",
       "expands beyond " + std::to_string(kPropertyListMaxValueBytes) + " bytes"},
      {"binary dictionary of 16 keys of 1 KiB alike but for their ends, the first again in UTF-16",
       "key \"" + std::string(32, 'k') + "...\" twice in one dictionary"},
  };
  if (const auto it = binary.find(name); it != binary.end()) return "binary property list: " + it->second;
  return std::nullopt;
}

// A refused list costs the process no memory: its peak resident size stays
// within a few MB of where it was (the 110 KB list took it to about 1 GB,
// the 5 MB one grew it until the system stopped it, 10 MB of XML values to
// about 160 MB).
TEST(PropertyList, RefusedExpansionLeavesMemoryFlat) {
  if (test::kUnderThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer's shadow memory hides the resident size";
  using namespace usbtest;
  constexpr std::size_t kFewMb = 4 * 1024;  // KB
  std::vector<std::pair<std::string, std::string>> bombs = {
      {shared_string_plist(10000, 100000), kTooLarge},
      {shared_string_plist(2500000, 2500000), kTooLarge},
      {xml_trues(1500000), kXmlTooLarge},
      // One text growing past the limit is stopped as it arrives.
      {"<plist><string>" + std::string(kPropertyListMaxValueBytes, 'T') + "</string></plist>", kXmlTooLarge},
      // 40 levels of arrays holding the next twice: no text to share, a
      // node for every path, and the limit met only after half a million.
      {doubling_arrays_over_data(40, 0), kTooLarge},
      // Strings just too short to be shared, each reference a copy.
      {shared_string_plist(600000, 63), kTooLarge},
  };
  // Values beyond the limit behind what a first count of the start tags
  // could take for more than it is: a comment's start in a quoted literal,
  // a CDATA section's start in a comment, UTF-16 bytes that read as a
  // comment's start and end in 8 bits (after a byte order mark, without
  // which no UTF-16 list is read). And text that takes twice its bytes
  // in UTF-8.
  const std::string trues = repeated("<true/>", 600000);
  const auto utf16 = [](const std::u16string& text) {
    std::string out;
    for (const char16_t unit : text) out += {static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
    return out;
  };
  bombs.emplace_back(kXmlDeclaration + ("<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"<!--\"><plist><array>" + trues) +
                         "</array></plist><!-- -->",
                     kXmlTooLarge);
  bombs.emplace_back("<plist><array><!-- <![CDATA[ -->" + trues + "<string><![CDATA[ ]]></string></array></plist>",
                     kXmlTooLarge);
  bombs.emplace_back("\xFF\xFE" + utf16(u"<plist><array><string>\u213C\u2D2D</string>") + repeated(utf16(u"<true/>"), 600000) +
                         utf16(u"<string>\u2D2D></string></array></plist>"),
                     kXmlTooLarge);
  bombs.emplace_back("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><plist><string>" + std::string(40000000, '\xE9') +
                         "</string></plist>",
                     kXmlTooLarge);
  // The hostile XML lists that are refused, at full size.
  for (auto& row : hostile_property_lists()) {
    if (auto reason = refused_hostile_reason(row.name)) bombs.emplace_back(std::move(row.bytes), *reason);
  }
  ASSERT_EQ(bombs.size(), 25u);
  for (const auto& [bomb, message] : bombs) {
    const bool reset = test::reset_resident_peak();
    const auto before = test::status_kib("VmRSS");
    if (!reset || !before) GTEST_SKIP() << "no resettable peak resident size here";
    auto parsed = parse(bomb);
    const auto peak = test::status_kib("VmHWM");
    ASSERT_TRUE(peak);
    ASSERT_LT(*peak, *before + kFewMb) << bomb.size() << " bytes: " << *before << " KB before, a peak of " << *peak
                                       << " KB";
    ASSERT_FALSE(parsed.ok()) << bomb.size() << " bytes";
    EXPECT_EQ(parsed.error().message, message);
  }
}

// The peak resident size (KB) reached while `parse` runs, above where it
// started; nothing where the peak cannot be reset (Linux only).
template <class Parse>
std::optional<std::size_t> peak_growth_kb(Parse&& parse) {
#ifdef __GLIBC__
  // What earlier tests freed goes back to the system, so that pages used
  // again count as growth.
  malloc_trim(0);
#endif
  const bool reset = test::reset_resident_peak();
  const auto before = test::status_kib("VmRSS");
  if (!reset || !before) return std::nullopt;
  parse();
  const auto peak = test::status_kib("VmHWM");
  if (!peak) return std::nullopt;
  return *peak > *before ? *peak - *before : 0;
}

// Lists a hostile daemon sent: markup that libplist and the old pre-check
// read differently (each hiding 200,000 arrays or a decoy device), entities
// and comments by the million, keys sharing libplist's hash bucket, a
// reference list of 520,000 entries, a trailer declaring 10 M objects. Each
// is refused for what it is, or read as written.
TEST(PropertyList, HostileListsAreRefusedOrReadAsWritten) {
  using namespace usbtest;
  // Each reference read from its own bytes: device 1, and the integer
  // beyond 64 bits is none.
  const auto attached_device_1 = [](const std::string&, const PropertyList& list) {
    EXPECT_EQ(list.member("MessageType")->as_string(), "Attached");
    EXPECT_EQ(usbmux_device_id(list), 1u);
    EXPECT_TRUE(passes_connection_filter(list));
    ASSERT_TRUE(list.member("Extra"));
    EXPECT_FALSE(list.member("Extra")->as_integer_bits());
  };
  const auto key_text = [](const std::string& bytes, bool last) {
    const std::size_t open = last ? bytes.rfind("<key>") : bytes.find("<key>");
    const std::size_t close = bytes.find("</key>", open);
    return bytes.substr(open + 5, close - open - 5);
  };
  // Dictionaries of keys alike but for their ends, `units` long, each
  // holding `value`: all there, the first and last whole.
  const auto dictionaries_of_keys_alike = [](std::size_t count, const std::vector<std::size_t>& units,
                                             std::optional<std::uint64_t> value) {
    return [=](const std::string&, const PropertyList& list) {
      const auto entries = list.elements();
      ASSERT_EQ(entries.size(), count);
      for (const auto& entry : entries) ASSERT_EQ(entry.value().item_count(), 2 * units.size());
      for (const PropertyList* entry : {&entries.front(), &entries.back()}) {
        for (const auto& key : key_texts_alike_but_their_ends(units)) {
          const auto member = entry->member(key);
          ASSERT_TRUE(member) << key.substr(key.size() - 2);
          EXPECT_EQ(member->as_integer_bits(), value);
        }
      }
    };
  };
  const std::map<std::string, std::function<void(const std::string&, const PropertyList&)>> read = {
      {"binary 3,472 references to one dictionary of 15 keys of 1 KiB alike but for their ends",
       dictionaries_of_keys_alike(3472, fifteen_lengths(1024), 7)},
      {"binary 1,026 references to one dictionary of 15 keys of 4 KiB alike but for their ends",
       dictionaries_of_keys_alike(1026, fifteen_lengths(4096), 7)},
      {"binary 918 references to one dictionary of 15 keys of 1 to 8 KiB alike but for their ends",
       dictionaries_of_keys_alike(918, lengths_from_1_to_8_kib(), 7)},
      {"binary 3,472 dictionaries sharing 15 keys of 1 KiB alike but for their ends",
       dictionaries_of_keys_alike(3472, fifteen_lengths(1024), 7)},
      {"64 dictionaries of 15 keys of 1 KiB alike but for their ends",
       dictionaries_of_keys_alike(64, fifteen_lengths(1024), std::nullopt)},
      {"dictionary of 1,024 keys of 1 KiB alike but for their ends",
       [](const std::string&, const PropertyList& list) {
         const auto keys = key_texts_alike_but_their_ends(std::vector<std::size_t>(1024, 1024));
         ASSERT_EQ(list.value().item_count(), 2 * keys.size());
         EXPECT_TRUE(list.member(keys.front()) && list.member(keys.back()));
       }},
      {"string of 2,000,000 &amp;",
       [](const std::string&, const PropertyList& list) { EXPECT_EQ(list.as_string(), std::string(2000000, '&')); }},
      {"dictionary of 60,000 keys in one hash bucket",
       [&](const std::string& bytes, const PropertyList& list) {
         ASSERT_TRUE(list.is_dictionary());
         EXPECT_TRUE(list.member(key_text(bytes, false)));
         EXPECT_TRUE(list.member(key_text(bytes, true)));
         EXPECT_FALSE(list.member("k60000_"));
       }},
      {"binary DeviceList of 520,000 references to one value",
       [](const std::string&, const PropertyList& list) {
         const auto entries = list.member("DeviceList")->elements();
         ASSERT_EQ(entries.size(), 520000u);
         EXPECT_EQ(entries.front().as_integer_bits(), 5u);
         EXPECT_EQ(entries.back().as_integer_bits(), 5u);
         EXPECT_TRUE(device_ids_in_reply(list).empty());  // no entry is a dictionary
       }},
      {"string split by 1,450,000 empty comments",
       [](const std::string&, const PropertyList& list) { EXPECT_EQ(list.as_string(), ""); }},
      {"950 dictionaries of 251 keys",
       [](const std::string&, const PropertyList& list) {
         const auto entries = list.elements();
         ASSERT_EQ(entries.size(), 950u);
         for (const auto& entry : entries) {
           ASSERT_TRUE(entry.member("k0") && entry.member("k250"));
           ASSERT_FALSE(entry.member("k251"));
         }
       }},
      {"binary trailer declaring 10 M objects, the value false",
       [](const std::string&, const PropertyList& list) {
         EXPECT_FALSE(list.is_dictionary() || list.is_array() || list.as_string() || list.as_integer_bits());
       }},
      {"binary wide integer on a reference, hiding device 999", attached_device_1},
      {"binary wide integer on a reference, hiding a key holding U+0000", attached_device_1},
      {"binary wide integer on a reference, hiding 100,000 nested arrays", attached_device_1},
      {"binary wide integer on a reference, hiding 21 levels of doubling arrays", attached_device_1},
      {"binary 10 levels of doubling arrays over 65,000 bytes of data",
       [](const std::string&, const PropertyList& list) {
         EXPECT_EQ(array_depth(list), 10u);
         std::vector<PropertyList> level = {};
         for (auto& element : list.elements()) level.push_back(std::move(element));
         for (int i = 1; i < 10; ++i) {
           std::vector<PropertyList> next;
           for (const auto& array : level) {
             for (auto& element : array.elements()) next.push_back(std::move(element));
           }
           level = std::move(next);
         }
         EXPECT_EQ(level.size(), 1024u);  // the data object, once for every path to it
         EXPECT_FALSE(level.back().is_array());
       }},
      {"binary array of 524,000 distinct integers",
       [](const std::string&, const PropertyList& list) {
         const auto values = list.elements();
         ASSERT_EQ(values.size(), 524000u);
         EXPECT_EQ(values.back().as_integer_bits(), 523999u);
       }},
      {"binary 175,000 references to one UTF-16 string of 255 units",
       [](const std::string&, const PropertyList& list) {
         const auto values = list.elements();
         ASSERT_EQ(values.size(), 175000u);
         EXPECT_EQ(values.back().as_string(), std::string(255, 'u'));
       }},
      {"binary dictionary of 65,536 UTF-16 keys alike but for their ends",
       [](const std::string&, const PropertyList& list) {
         EXPECT_TRUE(list.member(std::string(56, 'k') + "aaaa"));
         EXPECT_TRUE(list.member(std::string(56, 'k') + "pppp"));
       }},
      {"binary dictionary of 1,000 keys shared by 245 entries",
       [](const std::string&, const PropertyList& list) {
         const auto entries = list.elements();
         ASSERT_EQ(entries.size(), 245u);
         for (const auto& entry : entries) ASSERT_TRUE(entry.member("key0") && entry.member("key999"));
       }},
      {"binary ConnectionType of usb, a NUL and Network",
       [](const std::string&, const PropertyList& list) {
         EXPECT_EQ(list.member("Properties")->member("ConnectionType")->as_string(), std::string("usb\0Network", 11));
         EXPECT_EQ(usbmux_device_id(list), 999u);
         EXPECT_FALSE(passes_connection_filter(list));
       }},
      {"comments of '<' then carriage returns",
       [](const std::string&, const PropertyList& list) {
         EXPECT_TRUE(list.is_array());
         EXPECT_TRUE(list.elements().empty());
       }},
      {"string of \"a\" and line feed, 10 MiB",
       [](const std::string& bytes, const PropertyList& list) {
         EXPECT_EQ(list.as_string(), repeated("a\n", (bytes.size() - 32) / 2));
       }},
      {"string of &amp; and line feed, 10 MiB",
       [](const std::string& bytes, const PropertyList& list) {
         EXPECT_EQ(list.as_string(), repeated("&\n", (bytes.size() - 32) / 6));
       }},
  };
  std::size_t refused = 0;
  for (const auto& row : hostile_property_lists()) {
    auto parsed = parse(row.bytes);
    if (const auto reason = refused_hostile_reason(row.name)) {
      ++refused;
      ASSERT_FALSE(parsed.ok()) << row.name;
      EXPECT_EQ(parsed.error().kind, IoErrorKind::InvalidData) << row.name;
      EXPECT_EQ(parsed.error().message, *reason) << row.name;
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << row.name << ": " << parsed.error().message;
    const auto check = read.find(row.name);
    ASSERT_NE(check, read.end()) << row.name;
    SCOPED_TRACE(row.name);
    check->second(row.bytes, parsed.value());
  }
  EXPECT_EQ(refused, 15u);
}

// XML is read only where the standard reader takes a list for XML: it opens
// with "<?xml" or "<plist", right away or after a byte order mark (UTF-8, or
// UTF-16 in either order and then in that encoding). Any other opening is
// refused before any of it is read, whatever follows.
TEST(PropertyList, XmlIsReadOnlyWhenItOpensAsXml) {
  const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  const std::string doctype =
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">";
  const std::string body = "<plist version=\"1.0\"><dict><key>DeviceID</key><integer>77</integer></dict></plist>";
  const auto utf16 = [](const std::string& text, bool big_endian) {
    std::string out;
    for (const char c : text) out += big_endian ? std::string{'\0', c} : std::string{c, '\0'};
    return out;
  };
  std::string utf16_declaration = declaration;
  utf16_declaration.replace(utf16_declaration.find("UTF-8"), 5, "UTF-16");
  struct Case {
    std::string name;
    std::string bytes;
    bool read;
  };
  const std::vector<Case> cases = {
      {"the daemon's form", declaration + "\n" + doctype + "\n" + body + "\n", true},
      {"the declaration alone", declaration + body, true},
      {"<plist> first", body, true},
      {"a UTF-8 byte order mark", "\xEF\xBB\xBF" + declaration + body, true},
      {"a UTF-8 byte order mark, then <plist>", "\xEF\xBB\xBF" + body, true},
      {"UTF-16, big-endian, after its mark", "\xFE\xFF" + utf16(utf16_declaration + body, true), true},
      {"UTF-16, little-endian, after its mark", "\xFF\xFE" + utf16(utf16_declaration + body, false), true},
      {"UTF-16, little-endian, <plist> after its mark", "\xFF\xFE" + utf16(body, false), true},
      {"a line feed first", "\n" + body, false},
      {"a space before the declaration", " " + declaration + body, false},
      {"the document type first", doctype + body, false},
      {"a comment first", "<!-- -->" + declaration + body, false},
      {"an instruction first", "<?x y?>" + body, false},
      {"a bare dict", "<dict><key>DeviceID</key><integer>77</integer></dict>", false},
      {"UTF-16, little-endian, without a mark", utf16(utf16_declaration + body, false), false},
      {"UTF-16, big-endian, without a mark", utf16(utf16_declaration + body, true), false},
      {"a mark of UTF-16 over 8-bit text", "\xFF\xFE" + declaration + body, false},
      {"two marks", "\xEF\xBB\xBF\xEF\xBB\xBF" + declaration + body, false},
      {"the declaration in upper case", "<?XML version=\"1.0\"?>" + body, false},
      {"a cut-off opening", "<?xm", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.bytes);
    if (c.read) {
      ASSERT_TRUE(parsed.ok()) << c.name << ": " << parsed.error().message;
      EXPECT_EQ(usbmux_device_id(parsed.value()), 77u) << c.name;
    } else {
      ASSERT_FALSE(parsed.ok()) << c.name;
      EXPECT_EQ(parsed.error().message, kNotAList) << c.name;
    }
  }
}

// A device hidden in a document type, where a reader of its own way took
// it for the document, is never read: the list is refused.
TEST(PropertyList, DecoyDeviceIsNeverRead) {
  using namespace usbtest;
  // The same dictionaries in plain sight give the device.
  auto plain = parse(attached_dictionary(555));
  ASSERT_TRUE(plain.ok()) << plain.error().message;
  EXPECT_EQ(usbmux_device_id(plain.value()), 555u);
  const std::string hidden_list = doctype_hiding_device_list();
  const std::size_t start = hidden_list.find("<plist");
  auto listed = parse(hidden_list.substr(start, hidden_list.rfind("]>") - start));
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  EXPECT_EQ(device_ids_in_reply(listed.value()), std::vector<std::uint32_t>{555});

  for (const std::string& decoy : {doctype_hiding_attached(), doctype_hiding_device_list(),
                                    kXmlDeclaration + ("<!DOCTYPE a [ ] ><!-- ]>" + attached_dictionary(555)) + "--><plist><true/></plist>"}) {
    auto parsed = parse(decoy);
    if (parsed.ok()) {
      EXPECT_NE(usbmux_device_id(parsed.value()), 555u) << decoy;
      EXPECT_TRUE(device_ids_in_reply(parsed.value()).empty()) << decoy;
    }
    ASSERT_FALSE(parsed.ok()) << decoy;
    EXPECT_EQ(parsed.error().message, kInternalSubset) << decoy;
  }
}

// The property list's own document type (as Python's plistlib and Apple's
// writers put it) or none; no other, no definitions of the document's own,
// and no entity beyond XML's predefined ones and character references.
TEST(PropertyList, DocumentTypeIsThePropertyListsOrNone) {
  const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  const std::string standard =
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  const std::string older =
      "<!DOCTYPE plist PUBLIC \"-//Apple Computer//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  const std::string body = "<plist version=\"1.0\">\n<dict>\n\t<key>DeviceID</key>\n\t<integer>7</integer>\n</dict>\n</plist>\n";
  const auto text = [](const std::string& value) { return "<plist><string>" + value + "</string></plist>"; };
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // empty: read, DeviceID 7 or the string "<AB"
  };
  const std::vector<Case> cases = {
      {"as plistlib writes it", declaration + standard + body, ""},
      {"the older public identifier", declaration + older + body, ""},
      {"no document type", declaration + body, ""},
      {"predefined entities and character references", declaration + standard + text("&lt;&#x41;&#66;"), ""},
      {"another document type", declaration + "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" \"x.dtd\">" + body,
       "XML property list: document type <!DOCTYPE html> is not the property list's"},
      {"a system identifier alone", declaration + "<!DOCTYPE plist SYSTEM \"file:///etc/passwd\">" + body,
       "XML property list: document type <!DOCTYPE plist> is not the property list's"},
      {"an entity declaration", declaration + "<!DOCTYPE plist [<!ENTITY id \"7\">]>" + body, kInternalSubset},
      {"an internal subset after the standard identifiers",
       declaration + standard.substr(0, standard.size() - 2) + " [<!ENTITY id \"7\">]>\n" + body, kInternalSubset},
      {"an undefined entity behind the standard document type", declaration + standard + text("&id;"),
       "XML property list: undefined entity &id;"},
      {"an undefined entity", text("&id;"), "XML property list: undefined entity at line 1, column 15"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.ok()) << c.name << ": " << parsed.error().message;
      if (parsed->is_dictionary()) {
        EXPECT_EQ(usbmux_device_id(parsed.value()), 7u) << c.name;
      } else {
        EXPECT_EQ(parsed->as_string(), "<AB") << c.name;
      }
      continue;
    }
    ASSERT_FALSE(parsed.ok()) << c.name;
    EXPECT_EQ(parsed.error().kind, IoErrorKind::InvalidData) << c.name;
    EXPECT_EQ(parsed.error().message, c.error) << c.name;
  }
}

// Markup (a tag, a comment) may take 256 KiB from its '<' to its '>', and
// no more, wherever it starts: at the document's start, after other markup
// or text, across the pieces expat is given (256 KiB each), or after a CR or
// "]]" that expat keeps back at a piece's end.
TEST(PropertyList, XmlMarkupOf256KiBIsReadAndLongerIsRefused) {
  using namespace usbtest;
  constexpr std::size_t kLimit = 262144;
  const auto comment = [](std::size_t length) { return "<!--" + std::string(length - 7, 'c') + "-->"; };
  const auto tag = [](std::size_t length) { return "<true" + std::string(length - 7, ' ') + "/>"; };
  const auto in_array = [](const std::string& before, const std::string& markup) {
    return "<plist><array>" + before + markup + "</array></plist>";
  };
  const std::string before_piece_end = std::string(kLimit - 14 - 1, ' ');
  struct Case {
    std::string name;
    std::function<std::string(std::size_t)> list;  // with markup of that length
    std::size_t elements;                           // when read
  };
  const std::vector<Case> cases = {
      {"the plist tag, first in the document",
       [](std::size_t n) { return "<plist" + std::string(n - 7, ' ') + "><array/></plist>"; }, 0},
      {"a comment after a tag", [&](std::size_t n) { return in_array("", comment(n)); }, 0},
      {"a tag with white space after a tag", [&](std::size_t n) { return in_array("", tag(n)); }, 1},
      {"a comment across the first piece's end, after 30,000 values",
       [&](std::size_t n) { return in_array(repeated("<true/>", 30000), comment(n)); }, 30000},
      {"a tag across the second piece's end, after text",
       [&](std::size_t n) { return in_array(std::string(300000, '\n'), tag(n)); }, 1},
      {"a comment after a CR that ends the first piece",
       [&](std::size_t n) { return in_array(before_piece_end + "\r", comment(n)); }, 0},
      {"a comment in a string after \"]]\" that ends the first piece",
       [&](std::size_t n) {
         return "<plist><array><string>" + std::string(kLimit - 22 - 2, 'x') + "]]" + comment(n) + "</string></array></plist>";
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = parse(c.list(kLimit));
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_EQ(read->elements().size(), c.elements);
    auto refused = parse(c.list(kLimit + 1));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "XML property list: markup longer than 262144 bytes");
  }
}

// `keys` distinct keys, each holding true, and a dictionary of them.
std::string xml_pairs(std::size_t keys) {
  std::string out;
  for (std::size_t i = 0; i < keys; ++i) out += "<key>k" + std::to_string(i) + "</key><true/>";
  return out;
}
std::string xml_keys(std::size_t keys) { return "<plist><dict>" + xml_pairs(keys) + "</dict></plist>"; }

// What may stand where: one value in <plist> (or a value alone as the
// document), keys and values in turn in a dictionary, each key once, text
// only in leaf values, nothing inside a leaf.
TEST(PropertyList, XmlStructureIsChecked) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // empty: read
  };
  const std::string xml = "XML property list: ";
  const std::vector<Case> cases = {
      {"a value as the document", "<dict><key>DeviceID</key><integer>9</integer></dict>", kNotAList},
      {"CDATA and white space", "<plist version=\"1.0\">\n <dict>\n  <key>a</key>\n  "
                                            "<string><![CDATA[a<b]]></string>\n  <key>d</key><data>SGVs\nbG8=</data>\n "
                                            "</dict>\n</plist>", ""},
      {"65,536 keys", xml_keys(65536), ""},
      {"65,537 keys", xml_keys(65537), xml + "more than 65536 keys in one dictionary"},
      {"a key twice", "<plist><dict><key>a</key><true/><key>b</key><true/><key>a</key><false/></dict></plist>",
       xml + "key \"a\" twice in one dictionary"},
      {"a key twice, far apart", "<plist><dict>" + xml_pairs(1000) + "<key>k0</key><true/></dict></plist>",
       xml + "key \"k0\" twice in one dictionary"},
      {"two values", "<plist><true/><true/></plist>", xml + "more than one value in <plist>"},
      {"no value", "<plist></plist>", xml + "no value in <plist>"},
      {"an empty plist element", "<plist/>", xml + "no value in <plist>"},
      {"a key outside a dictionary", "<plist><array><key>a</key></array></plist>", xml + "key outside a dictionary"},
      {"a value without a key", "<plist><dict><true/></dict></plist>", xml + "value without a key in a dictionary"},
      {"a key without a value at the end", "<plist><dict><key>a</key></dict></plist>",
       xml + "key without a value in a dictionary"},
      {"two keys in a row", "<plist><dict><key>a</key><key>b</key><true/></dict></plist>",
       xml + "key without a value in a dictionary"},
      {"text in an array", "<plist><array>x<true/></array></plist>", xml + "text inside <array>"},
      {"text beside the value", "<plist>x<true/></plist>", xml + "text inside <plist>"},
      {"text in true", "<plist><true>x</true></plist>", xml + "text inside <true>"},
      {"an element in a string", "<plist><string>a<true/></string></plist>", xml + "element <true> inside <string>"},
      {"a plist in an array", "<plist><array><plist/></array></plist>", xml + "element <plist> inside <array>"},
      {"data that is not base64", "<plist><data>*</data></plist>", xml + "<data> that is not base64"},
      {"a processing instruction", "<plist><?xmlT x?><dict/></plist>", xml + "processing instruction <?xmlT>"},
      {"a byte order mark", "\xEF\xBB\xBF<plist><dict/></plist>", ""},
      {"an attribute on a value", "<plist><dict x=\"y\"></dict></plist>", xml + "attribute x on <dict>"},
      {"a comment of 262,000 bytes", "<plist><!--" + std::string(262000, 'c') + "--><dict/></plist>", ""},
      {"a comment of 600,000 bytes", "<plist><!--" + std::string(600000, 'c') + "--><dict/></plist>",
       xml + "markup longer than 262144 bytes"},
      {"a tag of 600,000 bytes", "<plist" + std::string(600000, ' ') + "><dict/></plist>",
       xml + "markup longer than 262144 bytes"},
      {"an unknown element, named briefly", "<plist><" + std::string(40, 'n') + "/></plist>",
       xml + "unknown element <" + std::string(32, 'n') + "...>"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.ok()) << c.name << ": " << parsed.error().message;
      EXPECT_TRUE(parsed->is_dictionary()) << c.name;
      continue;
    }
    ASSERT_FALSE(parsed.ok()) << c.name;
    EXPECT_EQ(parsed.error().kind, IoErrorKind::InvalidData) << c.name;
    EXPECT_EQ(parsed.error().message, c.error) << c.name;
  }
  auto mixed = parse(cases[1].bytes);
  EXPECT_EQ(mixed->member("a")->as_string(), "a<b");
  auto many = parse(xml_keys(65536));
  EXPECT_TRUE(many->member("k0") && many->member("k65535"));
}

// The rows of support/xml_value_cases.json (checked against Python's
// plistlib by support/plistlib_agreement.py) whose element is `element`, or
// that are whole documents when `element` is empty.
std::vector<nlohmann::json> value_cases(const std::string& element) {
  std::ifstream file(ZORVIK_XML_VALUE_CASES);
  const auto cases = nlohmann::json::parse(file, nullptr, false);
  std::vector<nlohmann::json> rows;
  if (cases.is_discarded()) return rows;
  for (const auto& row : cases["rows"]) {
    if (row.value("element", "") == element) rows.push_back(row);
  }
  return rows;
}

std::string text_of(const nlohmann::json& row) {
  if (row["text"].is_string()) return row["text"].get<std::string>();
  std::string text;
  for (const auto& piece : row["text"]) text += usbtest::repeated(piece[0].get<std::string>(), piece[1].get<std::size_t>());
  return text;
}

std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      group = group << 8 | (i + k < bytes.size() ? static_cast<unsigned char>(bytes[i + k]) : 0);
    }
    for (std::size_t k = 0; k < 4; ++k) out += k <= bytes.size() - i ? kAlphabet[group >> (18 - 6 * k) & 63] : '=';
  }
  return out;
}

// The text of the first `element` the list writes, white space taken out.
std::string written(const PropertyList& list, const std::string& element) {
  const std::string xml = list.to_xml().value();
  const std::size_t open = xml.find("<" + element + ">");
  if (open == std::string::npos) return "(no <" + element + ">)";
  const std::size_t from = open + element.size() + 2;
  std::string text = xml.substr(from, xml.find("</" + element + ">", from) - from);
  std::erase_if(text, [](char c) { return c == ' ' || c == '\t' || c == '\n'; });
  return text;
}

// Reads each row's list and checks what it gave: the value the row names or
// its refusal.
void check_value_cases(const std::vector<nlohmann::json>& rows) {
  for (const auto& row : rows) {
    const std::string element = row.value("element", "");
    const std::string bytes = row.contains("document_hex") ? from_hex(row["document_hex"].get<std::string>())
                                                           : "<plist><" + element + ">" + text_of(row) + "</" + element + ">"
                                                                 "</plist>";
    SCOPED_TRACE(row.contains("name") ? row["name"].get<std::string>() : "<" + element + ">" + text_of(row).substr(0, 40));
    auto parsed = parse(bytes);
    if (row.contains("refused")) {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error().kind, IoErrorKind::InvalidData);
      EXPECT_EQ(parsed.error().message, row["refused"].get<std::string>());
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    if (row.contains("integer")) {
      const auto& value = row["integer"];
      EXPECT_EQ(parsed->as_integer_bits(), value.is_number_unsigned() ? value.get<std::uint64_t>()
                                                                       : static_cast<std::uint64_t>(value.get<std::int64_t>()));
    } else if (row.contains("wide")) {
      EXPECT_FALSE(parsed->as_integer_bits() || parsed->as_string());
    } else if (row.contains("real")) {
      // As written back: the writer keeps every digit, but not the sign of
      // a zero or of a NaN.
      std::uint64_t bits = std::stoull(row["real"].get<std::string>(), nullptr, 16);
      double expected = 0;
      std::memcpy(&expected, &bits, sizeof expected);
      const double real = std::strtod(written(*parsed, "real").c_str(), nullptr);
      if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(real)) << real;
      } else {
        EXPECT_EQ(real, expected);
      }
    } else if (row.contains("date")) {
      EXPECT_FALSE(parsed->as_integer_bits() || parsed->as_string() || parsed->is_dictionary());
    } else if (row.contains("data_hex")) {
      EXPECT_EQ(written(*parsed, "data"), base64(from_hex(row["data_hex"].get<std::string>())));
    } else {
      EXPECT_EQ(parsed->as_string(), row["string"].get<std::string>());
    }
  }
}

// Integers as Python's plistlib, the standard reader, reads them: decimal
// (a leading 0 too) with a sign and white space around, or 0x and hex
// digits; a negative one as its two's complement. Any other text refuses
// the list. One beyond 64 bits is no integer to any reader: it counts as
// missing.
TEST(PropertyList, XmlIntegersAreReadAsTheStandardReaderReadsThem) {
  const auto rows = value_cases("integer");
  ASSERT_GT(rows.size(), 30u) << ZORVIK_XML_VALUE_CASES;
  check_value_cases(rows);
}

// Reals, dates and data: read to what plistlib reads, or refused.
TEST(PropertyList, XmlRealsDatesAndDataAreReadAsTheStandardReaderReadsThem) {
  for (const char* element : {"real", "date", "data"}) {
    const auto rows = value_cases(element);
    ASSERT_GT(rows.size(), 10u) << element;
    check_value_cases(rows);
  }
}

// The encoding a document declares is the one it is read in (UTF-8 without
// a declaration, UTF-16 when the bytes say so), or the list is refused:
// never read in another.
TEST(PropertyList, XmlIsReadInTheEncodingItDeclares) {
  const auto rows = value_cases("");
  ASSERT_GE(rows.size(), 8u);
  check_value_cases(rows);
}

// A large list that is read takes memory in proportion: at its peak the
// process grows by less than four times the list (expat's buffers, the text
// being read and the longest text's copy, the items of the open containers)
// plus the limit on what the values may take, which bounds the tree. A
// binary list's shared objects are copied for every reference, within that
// limit, and nothing else is kept beside the tree.
TEST(PropertyList, AcceptedLargeListsTakeBoundedMemory) {
  if (test::kUnderThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer's shadow memory hides the resident size";
  using namespace usbtest;
  std::vector<std::pair<std::string, std::string>> lists = {{"500,000 values", xml_trues(500000)}};
  for (auto& row : hostile_property_lists()) {
    if (!refused_hostile_reason(row.name)) lists.emplace_back(row.name, std::move(row.bytes));
  }
  ASSERT_EQ(lists.size(), 26u);
  for (const auto& list : lists) {
    // Named apart from the pair: a lambda may not capture a structured binding (clang 14).
    const std::string& name = list.first;
    const std::string& bytes = list.second;
    bool read = false;
    const auto growth = peak_growth_kb([&] { read = parse(bytes).ok(); });
    if (!growth) GTEST_SKIP() << "no resettable peak resident size here";
    EXPECT_TRUE(read) << name;
    const std::size_t bound_kb = (4 * bytes.size() + kPropertyListMaxValueBytes) / 1024;
    EXPECT_LT(*growth, bound_kb) << name << ": " << bytes.size() << " bytes";
    std::printf("%s: %zu bytes, peak growth %zu KB (bound %zu KB)\n", name.c_str(), bytes.size(), *growth, bound_kb);
  }
}

// What was wrong with a list that cannot be read, in words.
TEST(PropertyList, ErrorsSayWhatWasWrong) {
  using namespace usbtest;
  const std::string good = binary_plist({bplist_array({})});
  std::string bad_offset = good;
  bad_offset[bad_offset.size() - 32 - 1] = '\x7f';  // the only object's offset, far beyond the table
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "empty property list"},
      {"just text", kNotAList},
      {"<plist><array><!-- no end", "XML property list: unclosed token at line 1, column 14"},
      {"<plist><string><![CDATA[ no end", "XML property list: unclosed CDATA section at line 1, column 31"},
      {"<?xml version=\"1.0\"", "XML property list: unclosed token at line 1, column 0"},
      {"<?xml version=\"1.0\"?><!DOCTYPE plist [ <!ENTITY x \">\"> ", "XML property list: internal subset in the document type"},
      {"<plist><!ELEMENT x></plist>", "XML property list: not well-formed (invalid token) at line 1, column 9"},
      {"<plist>< array/></plist>", "XML property list: not well-formed (invalid token) at line 1, column 8"},
      {"<plist><array x=\"></array></plist>", "XML property list: not well-formed (invalid token) at line 1, column 18"},
      {"</plist>", kNotAList},
      {"<plist><array></dict></plist>", "XML property list: mismatched tag at line 1, column 16"},
      {"<plist><array><true/>", "XML property list: no element found at line 1, column 21"},
      {"<plist><array><number>1</number></array></plist>", "XML property list: unknown element <number>"},
      {"<plist><array>\n  <true/>\n  </dict>", "XML property list: mismatched tag at line 3, column 4"},
      {"bplist00", "binary property list: too short"},
      {std::string("bplist00") + std::string(40, '\0'), "binary property list: damaged trailer"},
      {bad_offset, "binary property list: object offset out of range"},
      {binary_plist({bplist_array({1})}), "binary property list: object reference out of range"},
      {binary_plist({std::string("\xa2") + bplist_ref(0)}), "binary property list: object runs past the object table"},
      {binary_plist({"\xaf\x40"}), "binary property list: bad element count"},
      {binary_plist({"\x7f"}), "binary property list: unknown object marker 0x7f"},
  };
  for (const auto& [bytes, message] : cases) {
    auto parsed = parse(bytes);
    ASSERT_FALSE(parsed.ok()) << bytes;
    EXPECT_EQ(parsed.error().kind, IoErrorKind::InvalidData) << bytes;
    EXPECT_EQ(parsed.error().message, message) << bytes;
  }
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

namespace zorvik {
namespace {

// Whatever was read is written back whole, containers and every kind of
// value, and reads the same again.
TEST(PropertyList, WhatIsReadIsWrittenBackWhole) {
  const std::string list =
      "<plist version=\"1.0\"><dict><key>DeviceList</key><array><dict><key>DeviceID</key><integer>7</integer>"
      "<key>Properties</key><dict><key>ConnectionType</key><string>USB</string></dict></dict><array/></array>"
      "<key>On</key><true/><key>Ratio</key><real>0.5</real><key>Bytes</key><data>AAEC</data>"
      "<key>When</key><date>2026-12-14T10:30:05Z</date></dict></plist>";
  auto parsed = parse(list);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  auto xml = parsed->to_xml();
  ASSERT_TRUE(xml.ok());
  for (const char* element :
       {"<array>", "<true/>", "<real>0.5", "<data>", "<string>USB</string>", "<date>2026-12-14T10:30:05Z</date>"}) {
    EXPECT_NE(xml->find(element), std::string::npos) << element << " in " << *xml;
  }
  auto again = parse(*xml);
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(again->to_xml().value(), *xml);
  EXPECT_EQ(device_ids_in_reply(again.value()), std::vector<std::uint32_t>{7});
}

}  // namespace
}  // namespace zorvik
