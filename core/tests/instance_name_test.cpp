/*
 * Checks how a host name becomes an instance name. Trailing ".local" suffixes are removed
 * repeatedly, with the case matched exactly. Each character outside letters, digits and hyphens
 * becomes one hyphen, and edge hyphens are trimmed. An empty result gives "Zorvik-PC", while an
 * unreadable name or invalid UTF-8 gives "Zorvik-Host". The second test ties make_instance_name to
 * the system host name.
 */
#include "zorvik/core/instance_name.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace zorvik {
namespace {

struct NameCase {
  std::optional<std::string> host;
  std::string expected;
};

// "mac.local." keeps its text because the trailing dot prevents a suffix match, so every dot
// becomes a hyphen. ".local" strips to nothing and falls back to "Zorvik-PC". A multi-byte
// character counts as one hyphen, and an embedded zero byte is treated as any other disallowed
// character.
TEST(InstanceName, FollowsTheHostNameRules) {
  const std::vector<NameCase> cases = {
      {"Office-MacBook-Pro.local", "Office-MacBook-Pro"},
      {"My Mac", "My-Mac"},
      {"Studio Mac", "Studio-Mac"},
      {"mac.local.", "mac-local"},
      {"mac.local.local", "mac"},
      {"mac.LOCAL", "mac-LOCAL"},          // the suffix is compared exactly
      {"---", "Zorvik-PC"},
      {"...", "Zorvik-PC"},
      {".local", "Zorvik-PC"},
      {"", "Zorvik-PC"},
      {"-a--b-", "a--b"},                  // runs of hyphens stay
      {"Caf\xC3\xA9 M\xE2\x82\xAC", "Caf--M"},  // one hyphen per character, not per byte
      {"m\xF0\x9F\x98\x80x", "m-x"},
      {std::string("a\0b", 3), "a-b"},
      {std::nullopt, "Zorvik-Host"},       // unreadable
      {"bad\xFFname", "Zorvik-Host"},      // not UTF-8
      {"over\xC0\xAFlong", "Zorvik-Host"},
      {"surrogate\xED\xA0\x80", "Zorvik-Host"},
      {"cut\xE2\x82", "Zorvik-Host"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(instance_name_from_host_name(c.host), c.expected) << (c.host ? *c.host : "(unreadable)");
  }
}

TEST(InstanceName, ComesFromTheSystemHostName) {
  char host[256] = {};
  // Passing one less than the buffer size keeps the final zero byte, so the name stays terminated
  // even if truncated.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(make_instance_name(), instance_name_from_host_name(std::string(host)));
}

}  // namespace
}  // namespace zorvik
