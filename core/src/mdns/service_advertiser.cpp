/*
 * Advertises the server's port on the local network. advertise_service starts the tool at
 * options.tool_path as a child with a registration command, and falls back to the built-in
 * MdnsResponder only when that start fails. The ServiceAdvertiser keeps whichever was used: the
 * child's pid or the responder. stop_advertising ends it and clears it. The destructor and move
 * assignment call stop_advertising, and moves empty the source, so each advertisement is ended
 * once.
 */
#include "zorvik/core/service_advertiser.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "zorvik/core/instance_name.hpp"
#include "zorvik/core/log.hpp"

extern char** environ;

namespace zorvik {

namespace {

constexpr std::string_view kLogTarget = "zorvik_core::mdns";
constexpr std::string_view kVersion = "0.7.1";
constexpr std::string_view kAppName = "Zorvik";

// Starts the tool without a shell: the instance name is one argument, never
// command text. Its output goes to /dev/null, its input is ours, and it gets
// none of our other descriptors (the listening socket above all). Returns
// the process id, or the errno of the failed start.
std::pair<pid_t, int> spawn_tool(const std::string& path, std::vector<std::string> args) {
  // The path becomes argv[0]; argv points into these strings, which must live until posix_spawn
  // returns.
  args.insert(args.begin(), path);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#if defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
  // With this flag every descriptor is closed in the child except those named by addinherit_np,
  // here only 0; otherwise everything from 3 up is closed.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  posix_spawn_file_actions_addinherit_np(&actions, 0);
#else
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  // We ignore SIGPIPE; the tool starts with the usual dispositions.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  // SIGINT is reset to its default action as well, and the empty set given to SETSIGMASK leaves
  // the child with no signal blocked.
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return {error == 0 ? pid : -1, error};
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);  // an error (already gone) is ignored
  int status = 0;
  // Retried only on EINTR, so the child is reaped rather than left a zombie.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void register_with_builtin_responder(ServiceAdvertiser& advertiser) {
  auto responder = MdnsResponder::create(advertiser.instance_name);
  // create() can return null, as it always does in the build without avahi-core.
  if (!responder) return;
  ServiceDescription description{
      .service_type = advertiser.service_type,
      .instance_name = advertiser.instance_name,
      .host_name = advertiser.instance_name + ".local.",
      .port = advertiser.port,
      .txt = {{"version", std::string(kVersion)},
              {"app", std::string(kAppName)},
              {"hostname", advertiser.instance_name}},
  };
  if (!responder->register_service(description)) return;  // discarding it shuts it down
  advertiser.responder = std::move(responder);
  log_target(kLogTarget)->info("mDNS service registered for {} on port {}", advertiser.service_type,
                               advertiser.port);
}

}  // namespace

ServiceAdvertiser::ServiceAdvertiser(std::string name, std::uint16_t advertised_port)
    : instance_name(std::move(name)), port(advertised_port) {}

ServiceAdvertiser::~ServiceAdvertiser() { stop_advertising(*this); }

// child is exchanged, so the moved-from advertiser holds no pid and its destructor kills nothing.
ServiceAdvertiser::ServiceAdvertiser(ServiceAdvertiser&& other) noexcept
    : instance_name(std::move(other.instance_name)),
      child(std::exchange(other.child, std::nullopt)),
      responder(std::move(other.responder)),
      service_type(std::move(other.service_type)),
      port(other.port) {}

ServiceAdvertiser& ServiceAdvertiser::operator=(ServiceAdvertiser&& other) noexcept {
  if (this != &other) {
    // This object's own advertisement ends first, so its child is not left running unowned.
    stop_advertising(*this);
    instance_name = std::move(other.instance_name);
    child = std::exchange(other.child, std::nullopt);
    responder = std::move(other.responder);
    service_type = std::move(other.service_type);
    port = other.port;
  }
  return *this;
}

ServiceAdvertiser advertise_service(std::uint16_t port, const AdvertiseOptions& options) {
  ServiceAdvertiser advertiser(options.instance_name ? *options.instance_name : make_instance_name(), port);
  auto log = log_target(kLogTarget);

  auto [pid, error] = spawn_tool(options.tool_path, {"-R", advertiser.instance_name, std::string(kServiceTypeArgument),
                                                     std::string(kServiceDomainArgument), std::to_string(port)});
  // A positive pid means only that the tool started; only a failed start leads to the fallback.
  if (pid > 0) {
    advertiser.child = pid;
    log->info("Native macOS Bonjour service registered via dns-sd for {} on port {}", advertiser.instance_name,
              port);
    return advertiser;
  }
  log->warn("{} failed to start; advertising through the built-in mDNS responder instead: {}", options.tool_path,
            std::strerror(error));
  register_with_builtin_responder(advertiser);
  return advertiser;
}

void stop_advertising(ServiceAdvertiser& advertiser) {
  // The pid is cleared before the kill, so a second call, as from the destructor after an explicit
  // stop, does nothing.
  if (auto child = std::exchange(advertiser.child, std::nullopt)) kill_and_reap(*child);
  if (auto responder = std::move(advertiser.responder)) responder->shutdown();
  advertiser.responder.reset();
}

// Delegates to the responder class's static wait, which returns true at once in the build without
// avahi-core.
bool wait_for_goodbyes(std::chrono::milliseconds limit) { return MdnsResponder::wait_all_shut_down(limit); }

bool dns_sd_enabled_by_environment() {
  const char* value = std::getenv("ZORVIK_DNSSD");
  // Enabled unless the variable is exactly "off": "OFF", "0" or an unset variable leave it
  // enabled.
  return value == nullptr || std::string_view(value) != "off";
}

}  // namespace zorvik
