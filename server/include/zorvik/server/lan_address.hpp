#pragma once
// The IPv4 address under which a tablet can reach this machine on the local
// network, and its address on the USB tethering subnet 172.20.10.x.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace zorvik {

struct LanAddresses {
  std::optional<std::string> wifi_ip;  // the chosen LAN address, dotted quad
  std::optional<std::string> usb_ip;   // an address in 172.20.10.0/24
};

// One address of one interface, in the system's enumeration order.
struct InterfaceAddress {
  std::string name;
  boost::asio::ip::address address;
  bool loopback = false;
};

// Nothing when the enumeration fails.
using InterfaceEnumerator = std::function<std::optional<std::vector<InterfaceAddress>>()>;

// The system's interface list (getifaddrs); entries without an IP address are left out.
std::optional<std::vector<InterfaceAddress>> enumerate_interfaces();

// Never fails; enumerates anew on every call.
LanAddresses pick_lan_addresses();
// The same choice over any enumeration, so tests can feed interface tables.
LanAddresses pick_lan_addresses(const InterfaceEnumerator& enumerate);

}  // namespace zorvik
