#include "zorvik/server/lan_address.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "zorvik/core/ascii_text.hpp"

namespace zorvik {

namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(),
                     [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return text.starts_with(p); });
}

bool is_virtual_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  return contains_any(lower, {"vethernet", "virtual", "hyper-v", "vmware", "vbox", "wsl", "docker",
                              "tailscale", "loopback", "bluetooth", "pseudo"}) ||
         starts_with_any(lower, {"utun", "bridge", "awdl", "llw", "tap", "tun"});
}

bool is_preferred_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  return contains_any(lower, {"wi-fi", "wifi", "wireless", "ethernet"}) || lower.starts_with("wlan") ||
         lower == "eth0" || lower == "en0";
}

bool is_skipped_address(const boost::asio::ip::address_v4& a) {
  const auto b = a.to_bytes();
  return b[0] == 127 || (b[0] == 169 && b[1] == 254);
}

bool is_usb_subnet(std::string_view text) { return text.starts_with("172.20.10."); }

bool is_deprioritised(const boost::asio::ip::address_v4& a, std::string_view text, bool first_pass) {
  const auto b = a.to_bytes();
  if (text.starts_with("100.") || text.starts_with("169.254.")) return true;
  if (b[0] == 172 && b[1] >= 16 && b[1] <= 31) return true;
  return first_pass && text.starts_with("192.168.137.");
}

}  // namespace

std::optional<std::vector<InterfaceAddress>> enumerate_interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceAddress> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr) continue;
    InterfaceAddress entry;
    entry.name = it->ifa_name ? it->ifa_name : "";
    entry.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    if (it->ifa_addr->sa_family == AF_INET) {
      sockaddr_in sa{};
      std::memcpy(&sa, it->ifa_addr, sizeof sa);
      entry.address = boost::asio::ip::address_v4(ntohl(sa.sin_addr.s_addr));
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 sa{};
      std::memcpy(&sa, it->ifa_addr, sizeof sa);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sa.sin6_addr, bytes.size());
      entry.address = boost::asio::ip::address_v6(bytes, sa.sin6_scope_id);
    } else {
      continue;
    }
    out.push_back(std::move(entry));
  }
  freeifaddrs(list);
  return out;
}

LanAddresses pick_lan_addresses() { return pick_lan_addresses(enumerate_interfaces); }

LanAddresses pick_lan_addresses(const InterfaceEnumerator& enumerate) {
  LanAddresses result;
  const auto list = enumerate();
  if (list && !list->empty()) {
    // Pass 1: preferred interface names with an ordinary LAN address.
    for (const auto& entry : *list) {
      if (!entry.address.is_v4()) continue;
      const auto v4 = entry.address.to_v4();
      if (is_skipped_address(v4)) continue;
      const std::string text = v4.to_string();
      if (is_usb_subnet(text)) {
        result.usb_ip = text;
        continue;
      }
      if (is_virtual_name(entry.name)) continue;
      if (is_preferred_name(entry.name) && !is_deprioritised(v4, text, true)) {
        result.wifi_ip = text;
        return result;
      }
    }
    // Pass 2: any non-virtual interface; the first acceptable address wins.
    std::optional<std::string> candidate;
    for (const auto& entry : *list) {
      if (is_virtual_name(entry.name)) continue;
      if (!entry.address.is_v4()) continue;
      const auto v4 = entry.address.to_v4();
      if (is_skipped_address(v4)) continue;
      const std::string text = v4.to_string();
      if (is_usb_subnet(text)) {
        result.usb_ip = text;
      } else if (!candidate && !is_deprioritised(v4, text, false)) {
        candidate = text;
      }
    }
    if (candidate) {
      result.wifi_ip = std::move(candidate);
      return result;
    }
  }
  // Pass 3, last resort: the first IPv4 address of any non-loopback interface.
  const auto again = enumerate();
  if (!again) return result;
  for (const auto& entry : *again) {
    if (entry.loopback || !entry.address.is_v4()) continue;
    const std::string text = entry.address.to_v4().to_string();
    if (is_usb_subnet(text)) {
      result.usb_ip = text;
    } else {
      result.wifi_ip = text;
    }
    return result;
  }
  return result;
}

}  // namespace zorvik
