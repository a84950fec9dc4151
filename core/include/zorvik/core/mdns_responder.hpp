#pragma once
// The built-in mDNS/DNS-SD responder: used when the system's DNS-SD tool
// cannot be started. It runs on a thread of its own, answers multicast DNS
// queries on every interface and publishes the host's addresses itself.
// Everything reaches that thread through its command channel.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvik {

struct ServiceDescription {
  std::string service_type;   // with its domain, such as "_zorvik._tcp.local."
  std::string instance_name;
  std::string host_name;      // such as "Office-MacBook-Pro.local."
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;  // key, value
};

class MdnsResponder {
 public:
  // Starts the responder's thread with its sockets, answering for the host
  // `host_label` (one DNS label, without ".local"). Nothing when the sockets
  // or the thread cannot be made.
  static std::shared_ptr<MdnsResponder> create(const std::string& host_label);

  ~MdnsResponder();  // shuts down, if that was not done yet
  MdnsResponder(const MdnsResponder&) = delete;
  MdnsResponder& operator=(const MdnsResponder&) = delete;

  // Publishes the service with the host's current addresses; false when the
  // description is refused. The records are announced once the host name
  // has been claimed on the network.
  bool register_service(const ServiceDescription& description);

  // Asks the thread to withdraw the records (sending their goodbyes) and
  // end. Returns at once; a second call does nothing.
  void shutdown();

  // True once the thread has ended, within `limit`.
  bool wait_finished(std::chrono::milliseconds limit) const;

  // How long a thread keeps serving after withdrawing its records, so that
  // the goodbyes leave before it ends.
  static constexpr std::chrono::milliseconds kGoodbyeGrace{300};

  // Testing aid, not a user option: this environment variable, read by
  // create(), holds the thread back that many milliseconds (at most
  // kMaxTestGoodbyeDelay) before it sends its goodbyes, so that a test can
  // tell whether the end of the process waited for them.
  static constexpr std::string_view kTestGoodbyeDelayVariable = "ZORVIK_TEST_GOODBYE_DELAY_MS";
  static constexpr std::chrono::milliseconds kMaxTestGoodbyeDelay{2000};

  // Waits, at most `limit`, until every responder of the process that was
  // told to shut down has ended (handles already discarded included). True
  // when none is left; returns at once when none was ever shut down.
  static bool wait_all_shut_down(std::chrono::milliseconds limit);

  struct Core;

 private:
  explicit MdnsResponder(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace zorvik
