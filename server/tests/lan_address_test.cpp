#include <gtest/gtest.h>

#include "zorvik/server/lan_address.hpp"

namespace zorvik {
namespace {

using boost::asio::ip::make_address;

// calls counts enumerations; feed captures the Table by reference, so the Table must outlive the
// enumerator it returns.
struct Table {
  std::vector<InterfaceAddress> entries;
  int calls = 0;
};

// Every call returns a fresh copy of the entries, so each pass sees the same list.
InterfaceEnumerator feed(Table& table) {
  return [&table]() -> std::optional<std::vector<InterfaceAddress>> {
    ++table.calls;
    return table.entries;
  };
}

// The loopback flag is given explicitly, defaulting to false, instead of being derived from the
// address.
InterfaceAddress entry(std::string name, const char* address, bool loopback = false) {
  return InterfaceAddress{std::move(name), make_address(address), loopback};
}

// A nullopt expectation means no address may be picked for that role.
struct Case {
  const char* what;
  std::vector<InterfaceAddress> entries;
  std::optional<std::string> wifi_ip;
  std::optional<std::string> usb_ip;
};

TEST(LanAddress, ChoosesByTheThreePasses) {
  const std::vector<Case> cases = {
      {"en0 with a home address, pass 1", {entry("lo0", "127.0.0.1", true), entry("en0", "192.168.1.20")},
       "192.168.1.20", std::nullopt},
      {"preferred en0 first even with 10.x", {entry("en0", "10.0.0.5"), entry("en1", "192.168.1.20")}, "10.0.0.5",
       std::nullopt},
      {"deprioritised on en0, pass 2 takes en7", {entry("en0", "100.101.1.2"), entry("en7", "192.168.1.20")},
       "192.168.1.20", std::nullopt},
      {"virtual interfaces only: pass 3 takes the first",
       {entry("lo0", "127.0.0.1", true), entry("utun3", "10.8.0.2"), entry("bridge100", "192.168.64.1")}, "10.8.0.2",
       std::nullopt},
      {"virtual interfaces, other order",
       {entry("bridge100", "192.168.64.1"), entry("utun3", "10.8.0.2")}, "192.168.64.1", std::nullopt},
      {"usb before en0", {entry("en5", "172.20.10.2"), entry("en0", "192.168.1.20")}, "192.168.1.20",
       "172.20.10.2"},
      {"usb after en0: scan already ended", {entry("en0", "192.168.1.20"), entry("en5", "172.20.10.2")},
       "192.168.1.20", std::nullopt},
      {"only loopback", {entry("lo0", "127.0.0.1", true), entry("lo0", "::1", true)}, std::nullopt, std::nullopt},
      {"only the usb subnet", {entry("lo0", "127.0.0.1", true), entry("en5", "172.20.10.3")}, std::nullopt,
       "172.20.10.3"},
      {"192.168.137.x passed over in pass 1, taken in pass 2", {entry("en0", "192.168.137.5")}, "192.168.137.5",
       std::nullopt},
      {"Wi-Fi is a preferred name", {entry("en3", "10.1.1.1"), entry("Wi-Fi", "10.2.2.2")}, "10.2.2.2", std::nullopt},
      {"WLAN0 is a preferred name", {entry("en3", "10.1.1.1"), entry("WLAN0", "10.2.2.2")}, "10.2.2.2", std::nullopt},
      {"Docker0 is virtual", {entry("Docker0", "10.1.1.1"), entry("en3", "10.2.2.2")}, "10.2.2.2", std::nullopt},
      {"IPv6 entries are skipped", {entry("en0", "fe80::1"), entry("en0", "2001:db8::1"), entry("en1", "10.3.3.3")},
       "10.3.3.3", std::nullopt},
      {"link-local and 172.16/12 deprioritised", {entry("en0", "169.254.3.4"), entry("eth0", "172.18.0.2"),
                                                  entry("en2", "172.32.0.9")},
       "172.32.0.9", std::nullopt},
      {"pass 2 keeps the first candidate", {entry("en4", "10.4.4.4"), entry("en6", "10.6.6.6")}, "10.4.4.4",
       std::nullopt},
      {"pass 2 usb replaces pass 1 usb",
       {entry("en5", "172.20.10.2"), entry("en8", "100.64.0.1"), entry("en9", "172.20.10.9"), entry("en7", "10.7.7.7")},
       "10.7.7.7", "172.20.10.9"},
      {"usb on a virtual name counts in pass 1 only",
       {entry("bridge0", "172.20.10.4"), entry("en3", "10.3.3.3")}, "10.3.3.3", "172.20.10.4"},
      {"pass 3 ignores ranges but not loopback", {entry("lo0", "127.0.0.1", true), entry("en0", "169.254.9.9")},
       "169.254.9.9", std::nullopt},
      {"empty list", {}, std::nullopt, std::nullopt},
  };
  // A fresh Table per case keeps the call count and the entries independent between cases.
  for (const auto& c : cases) {
    Table table{c.entries};
    const auto result = pick_lan_addresses(feed(table));
    EXPECT_EQ(result.wifi_ip, c.wifi_ip) << c.what;
    EXPECT_EQ(result.usb_ip, c.usb_ip) << c.what;
  }
}

TEST(LanAddress, EnumerationFailureFindsNothing) {
  // An enumerator that returns nullopt stands for a failed enumeration; neither address may be
  // picked then.
  const auto result = pick_lan_addresses([]() -> std::optional<std::vector<InterfaceAddress>> { return std::nullopt; });
  EXPECT_FALSE(result.wifi_ip);
  EXPECT_FALSE(result.usb_ip);
}

// A list holding only a virtual interface reaches pass 3. calls == 2 shows that pass 3 asks for
// the list again instead of reusing the first result.
TEST(LanAddress, PassThreeEnumeratesAgain) {
  Table table{{entry("utun3", "10.8.0.2")}};
  const auto result = pick_lan_addresses(feed(table));
  EXPECT_EQ(result.wifi_ip, "10.8.0.2");
  EXPECT_EQ(table.calls, 2);
}

TEST(LanAddress, RealEnumerationListsLoopback) {
  const auto list = enumerate_interfaces();
  ASSERT_TRUE(list);
  bool loopback_seen = false;
  for (const auto& e : *list) {
    if (e.address.is_v4() && e.address.to_v4().to_string() == "127.0.0.1") loopback_seen = e.loopback;
  }
  EXPECT_TRUE(loopback_seen);
  // The choice on this machine never names a loopback address.
  const auto chosen = pick_lan_addresses();
  // The check applies only when a Wi-Fi address was chosen, because a machine may have none.
  if (chosen.wifi_ip) {
    EXPECT_NE(chosen.wifi_ip->rfind("127.", 0), 0u);
  }
}

}  // namespace
}  // namespace zorvik
