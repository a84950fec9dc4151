// What reading a binary property list costs in memory follows the objects
// the list reaches, not the object count its trailer declares.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/resident_peak.hpp"
#include "support/thread_sanitizer.hpp"

#include "support/hostile_property_lists.hpp"
#include "zorvik/core/property_list.hpp"

namespace zorvik {
namespace {

// A list whose top array refers to `objects` distinct objects, every one of
// them (by its offset) the same `false`.
std::string distinct_objects_list(std::size_t objects) {
  std::string out = "bplist00";
  out.push_back('\x08');  // false, at offset 8
  out += '\xaf';          // the array, at offset 9
  out += '\x12' + usbtest::big_endian(objects, 4);
  for (std::size_t i = 1; i <= objects; ++i) out += usbtest::big_endian(i, 3);
  const std::size_t table = out.size();
  out.push_back('\x09');
  out.append(objects, '\x08');
  out += std::string(6, '\0');
  out.push_back('\x01');  // offset size
  out.push_back('\x03');  // reference size
  out += usbtest::big_endian(objects + 1, 8);
  out += usbtest::big_endian(0, 8);  // the top object
  out += usbtest::big_endian(table, 8);
  return out;
}

TEST(PropertyListMemory, ABinaryListCostsWhatItReachesNotWhatItDeclares) {
  if (test::kUnderThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer's shadow memory hides the resident size";
  const std::string too_large =
      "binary property list: expands beyond " + std::to_string(kPropertyListMaxValueBytes) + " bytes";
  struct Case {
    const char* name;
    std::string list;
    std::string error;  // empty: read
    long most_kib;      // generous for the allocator and the sanitizers' own bookkeeping
  };
  const Case cases[] = {
      // 10 MiB whose trailer declares over 10 million objects, one reached:
      // a few bytes kept for every declared object would be about 50 MiB.
      {"10 M objects declared, one reached", usbtest::declared_objects_list(), "", 16 * 1024},
      // More distinct objects than the limit allows even once each: refused
      // before the state kept for them grows past its bound (12 MiB, 18 while
      // it grows; a sanitizer keeps the smaller tables it let go of too).
      {"600,000 objects reached", distinct_objects_list(600000), too_large, 32 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!test::reset_resident_peak()) GTEST_SKIP() << "the resident peak cannot be reset here";
    const auto before = test::status_kib("VmRSS");
    ASSERT_TRUE(before);
    {
      auto parsed = PropertyList::parse(reinterpret_cast<const std::uint8_t*>(c.list.data()), c.list.size());
      if (c.error.empty()) {
        ASSERT_TRUE(parsed) << parsed.error().message;
      } else {
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().message, c.error);
      }
    }
    const auto peak = test::status_kib("VmHWM");
    ASSERT_TRUE(peak);
    EXPECT_LT(static_cast<long>(*peak) - static_cast<long>(*before), c.most_kib) << "KiB above the size before the parse";
  }
}

}  // namespace
}  // namespace zorvik
