// Built where Avahi's embeddable stack (avahi-core) is not found, as on
// macOS, whose /usr/bin/dns-sd is always there. No responder can be made:
// create() says so and returns nothing, and the server runs unadvertised.
#include "zorvik/core/mdns_responder.hpp"
#include "zorvik/core/log.hpp"

namespace zorvik {

struct MdnsResponder::Core {};

MdnsResponder::MdnsResponder(std::shared_ptr<Core> core) : core_(std::move(core)) {}

MdnsResponder::~MdnsResponder() = default;

std::shared_ptr<MdnsResponder> MdnsResponder::create(const std::string&) {
  log_target("zorvik_core::mdns")
      ->error("The built-in mDNS responder is not part of this build (no avahi-core); the service is not advertised");
  return nullptr;
}

bool MdnsResponder::register_service(const ServiceDescription&) { return false; }

void MdnsResponder::shutdown() {}

bool MdnsResponder::wait_finished(std::chrono::milliseconds) const { return true; }

bool MdnsResponder::wait_all_shut_down(std::chrono::milliseconds) { return true; }

}  // namespace zorvik
