// What reading a binary property list costs in memory follows the objects
// the list reaches, not the object count its trailer declares.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/hostile_property_lists.hpp"
#include "zorvik/core/property_list.hpp"

namespace zorvik {
namespace {

// A "Vm...:" figure of /proc/self/status, in KiB.
std::optional<long> status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  }
  return std::nullopt;
}

// Sets the resident peak back to the present size ("5", Linux).
bool reset_resident_peak() {
  std::FILE* clear = std::fopen("/proc/self/clear_refs", "w");
  if (!clear) return false;
  const bool written = std::fputs("5", clear) >= 0;
  return std::fclose(clear) == 0 && written;
}

TEST(PropertyListMemory, ABinaryListCostsWhatItReachesNotWhatItDeclares) {
  // 10 MiB whose trailer declares over 10 million objects, one `false`
  // reached. A check keeping a few bytes for every declared object would
  // take about 50 MiB here.
  const std::string list = usbtest::declared_objects_list();
  if (!reset_resident_peak()) GTEST_SKIP() << "the resident peak cannot be reset here";
  const auto before = status_kib("VmRSS:");
  ASSERT_TRUE(before);
  {
    auto parsed = PropertyList::parse(reinterpret_cast<const std::uint8_t*>(list.data()), list.size());
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_FALSE(parsed->is_array() || parsed->is_dictionary());
  }
  const auto peak = status_kib("VmHWM:");
  ASSERT_TRUE(peak);
  // Generous for the allocator and the sanitizers' own bookkeeping.
  EXPECT_LT(*peak - *before, 16 * 1024) << "KiB above the size before the parse";
}

}  // namespace
}  // namespace zorvik
