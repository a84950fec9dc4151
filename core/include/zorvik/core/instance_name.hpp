#pragma once
// The DNS-SD instance name under which this machine advertises the server.
#include <optional>
#include <string>
#include <string_view>

namespace zorvik {

inline constexpr std::string_view kHostNameUnreadable = "Zorvik-Host";
inline constexpr std::string_view kHostNameUnusable = "Zorvik-PC";

// The instance name made from the system's host name.
std::string make_instance_name();

// The same rule for a given host name; std::nullopt stands for a host name
// that could not be read.
std::string instance_name_from_host_name(const std::optional<std::string>& host_name);

}  // namespace zorvik
