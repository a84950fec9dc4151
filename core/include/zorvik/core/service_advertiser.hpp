#pragma once
// DNS-SD advertising of the server as "_zorvik._tcp" in "local": through
// the system's dns-sd tool as a child process, or, when that tool cannot be
// started, through the built-in mDNS responder.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zorvik/core/mdns_responder.hpp"

namespace zorvik {

inline constexpr std::string_view kDnsSdToolPath = "/usr/bin/dns-sd";
inline constexpr std::string_view kServiceTypeArgument = "_zorvik._tcp";
inline constexpr std::string_view kServiceDomainArgument = "local";
inline constexpr std::string_view kServiceType = "_zorvik._tcp.local.";

// The handle start-up keeps from advertising until its tail. At most one of
// `child` and `responder` is present; discarding it stops advertising.
struct ServiceAdvertiser {
  ServiceAdvertiser(std::string instance_name, std::uint16_t port);
  ~ServiceAdvertiser();
  ServiceAdvertiser(ServiceAdvertiser&& other) noexcept;
  ServiceAdvertiser& operator=(ServiceAdvertiser&& other) noexcept;
  ServiceAdvertiser(const ServiceAdvertiser&) = delete;
  ServiceAdvertiser& operator=(const ServiceAdvertiser&) = delete;

  std::string instance_name;
  std::optional<pid_t> child;                // the running dns-sd registration
  std::shared_ptr<MdnsResponder> responder;  // the built-in responder's handle
  std::string service_type{kServiceType};
  std::uint16_t port = 0;
};

struct AdvertiseOptions {
  // The system tool; tests put a stand-in of their own here.
  std::string tool_path{kDnsSdToolPath};
  // Taken from the host name when not given.
  std::optional<std::string> instance_name;
};

// Registers the service on `port`. Never fails: the result may hold neither
// a child nor a responder, and then the server runs unadvertised.
ServiceAdvertiser advertise_service(std::uint16_t port, const AdvertiseOptions& options = {});

// Withdraws whatever registration `advertiser` holds: the child is killed and
// reaped, the responder is told to shut down (nobody waits for it here; see
// wait_for_goodbyes). A second call does nothing.
void stop_advertising(ServiceAdvertiser& advertiser);

// The responder's grace and a margin for a machine whose cores are busy.
inline constexpr std::chrono::milliseconds kGoodbyeWaitLimit =
    MdnsResponder::kGoodbyeGrace + std::chrono::milliseconds(500);

// For the very end of the process, whose exit would cut off the goodbyes of
// a built-in responder that is still withdrawing its records: waits, at
// most `limit`, until every responder told to shut down has ended. Costs
// nothing when none is. True when none is left.
bool wait_for_goodbyes(std::chrono::milliseconds limit = kGoodbyeWaitLimit);

// False when the environment variable ZORVIK_DNSSD is "off": a testing aid
// that keeps the program from multicasting on the machine's interfaces.
bool dns_sd_enabled_by_environment();

}  // namespace zorvik
