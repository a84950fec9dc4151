// The built-in responder on Avahi's embeddable mDNS stack (avahi-core): it
// needs no daemon, answers on every multicast interface and publishes the
// host's addresses itself. Avahi is not thread-safe, so every call into it
// happens on the responder's own thread.
#include "zorvik/core/mdns_responder.hpp"

#include <unistd.h>

#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/publish.h>

#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "wake_channel.hpp"
#include "zorvik/core/log.hpp"

namespace zorvik {

namespace {

constexpr std::string_view kLogTarget = "zorvik_core::mdns";
// How long a caller waits for the thread to start or to answer a command.
constexpr std::chrono::seconds kCommandLimit{5};

// The responders told to shut down whose thread has not ended yet: an
// exiting process would take their goodbyes with it, so its end waits for
// them. Never destroyed, as a detached thread may end during static
// destruction.
struct ShuttingDown {
  std::mutex mutex;
  std::condition_variable ended;
  int count = 0;
};

ShuttingDown& shutting_down() {
  static auto* all = new ShuttingDown;
  return *all;
}

void forward_avahi_log(AvahiLogLevel level, const char* text) {
  auto log = log_target(kLogTarget);
  if (level <= AVAHI_LOG_WARN) {
    log->debug("mDNS responder warning: {}", text);
  } else {
    log->trace("mDNS responder: {}", text);
  }
}

// "_zorvik._tcp.local." -> ("_zorvik._tcp", "local"): the first two labels
// are the type, the rest is the domain.
std::optional<std::pair<std::string, std::string>> split_service_type(std::string_view full) {
  if (full.ends_with('.')) full.remove_suffix(1);
  const auto first_dot = full.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  const auto second_dot = full.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos) return std::pair{std::string(full), std::string("local")};
  return std::pair{std::string(full.substr(0, second_dot)), std::string(full.substr(second_dot + 1))};
}

// "Office-MacBook-Pro.local." -> "Office-MacBook-Pro"
std::string host_label_of(std::string_view host_name) {
  if (host_name.ends_with('.')) host_name.remove_suffix(1);
  if (host_name.ends_with(".local")) host_name.remove_suffix(6);
  return std::string(host_name);
}

// The test seam's delay: none unless the variable is a number of
// milliseconds, and never more than the cap.
std::chrono::milliseconds test_goodbye_delay() {
  const char* text = std::getenv(MdnsResponder::kTestGoodbyeDelayVariable.data());
  if (text == nullptr) return std::chrono::milliseconds(0);
  const std::string_view digits(text);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  const bool number = end == digits.data() + digits.size() &&
                      (error == std::errc() || error == std::errc::result_out_of_range);
  if (!number) return std::chrono::milliseconds(0);
  constexpr auto cap = static_cast<std::uint64_t>(MdnsResponder::kMaxTestGoodbyeDelay.count());
  if (error == std::errc::result_out_of_range || value > cap) return MdnsResponder::kMaxTestGoodbyeDelay;
  return std::chrono::milliseconds(static_cast<std::int64_t>(value));
}

// The answer of a command, or false when it did not come within the limit
// (or the thread ended without giving one).
bool answered_true(std::future<bool>& answer) {
  if (answer.wait_for(kCommandLimit) != std::future_status::ready) return false;
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return false;
  }
}

}  // namespace

struct MdnsResponder::Core {
  // The command channel: any thread queues, the responder's thread runs.
  WakeChannel wake;
  std::mutex mutex;
  std::deque<std::function<void()>> commands;
  bool shutdown_sent = false;
  bool finished = false;
  bool counted_as_shutting_down = false;  // under finished_mutex, like `finished`
  mutable std::mutex finished_mutex;
  std::condition_variable finished_changed;

  // Touched only on the responder's thread.
  AvahiSimplePoll* poll = nullptr;
  AvahiServer* server = nullptr;
  AvahiSEntryGroup* group = nullptr;
  std::optional<ServiceDescription> description;
  std::string service_name;
  std::string type;
  std::string domain;
  bool quitting = false;
  std::chrono::milliseconds goodbye_delay{0};  // set before the thread starts

  bool post(std::function<void()> command) {
    {
      std::lock_guard lock(mutex);
      if (shutdown_sent) return false;
      commands.push_back(std::move(command));
    }
    return wake.notify();
  }

  void run_commands() {
    wake.drain();
    std::deque<std::function<void()>> ready;
    {
      std::lock_guard lock(mutex);
      ready.swap(commands);
    }
    for (auto& command : ready) command();
  }

  int add_service(AvahiServer* s, AvahiSEntryGroup* g) {
    AvahiStringList* txt = nullptr;
    // The list is kept newest first and written out reversed: the given order holds.
    for (const auto& [key, value] : description->txt) {
      txt = avahi_string_list_add_pair(txt, key.c_str(), value.c_str());
    }
    const int result = avahi_server_add_service_strlst(
        s, g, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
        service_name.c_str(), type.c_str(), domain.c_str(), nullptr, description->port, txt);
    avahi_string_list_free(txt);
    return result;
  }

  // Fills an empty group and commits it once the host name is claimed.
  void publish(AvahiServer* s, AvahiSEntryGroup* g) {
    if (!description || !g) return;
    if (avahi_s_entry_group_is_empty(g) && add_service(s, g) < 0) {
      log_target(kLogTarget)->debug("mDNS responder could not add the service: {}",
                                    avahi_strerror(avahi_server_errno(s)));
      return;
    }
    if (avahi_server_get_state(s) == AVAHI_SERVER_RUNNING &&
        avahi_s_entry_group_get_state(g) == AVAHI_ENTRY_GROUP_UNCOMMITED) {
      avahi_s_entry_group_commit(g);
    }
  }

  bool register_on_thread(const ServiceDescription& wanted) {
    if (!server) return false;
    auto split = split_service_type(wanted.service_type);
    if (!split) return false;
    const std::string label = host_label_of(wanted.host_name);
    if (label != avahi_server_get_host_name(server) &&
        avahi_server_set_host_name(server, label.c_str()) < 0) {
      return false;
    }
    if (!group) group = avahi_s_entry_group_new(server, &Core::on_group_state, this);
    if (!group) return false;
    avahi_s_entry_group_reset(group);
    description = wanted;
    service_name = wanted.instance_name;
    type = split->first;
    domain = split->second;
    if (add_service(server, group) < 0) {
      avahi_s_entry_group_reset(group);
      description.reset();
      return false;
    }
    publish(server, group);
    return true;
  }

  static void on_command(AvahiWatch*, int, AvahiWatchEvent, void* userdata) {
    static_cast<Core*>(userdata)->run_commands();
  }

  static void on_server_state(AvahiServer* s, AvahiServerState state, void* userdata) {
    auto* core = static_cast<Core*>(userdata);
    switch (state) {
      case AVAHI_SERVER_RUNNING:
        core->publish(s, core->group);
        break;
      case AVAHI_SERVER_COLLISION: {
        // Someone else answers for this host name: take the next free one.
        if (core->group) avahi_s_entry_group_reset(core->group);
        char* next = avahi_alternative_host_name(avahi_server_get_host_name(s));
        log_target(kLogTarget)->debug("mDNS host name taken; trying {}", next);
        avahi_server_set_host_name(s, next);
        avahi_free(next);
        break;
      }
      case AVAHI_SERVER_REGISTERING:
        // The host's records are being claimed again; the service follows them.
        if (core->group) avahi_s_entry_group_reset(core->group);
        break;
      case AVAHI_SERVER_FAILURE:
        log_target(kLogTarget)->debug("mDNS responder failed: {}", avahi_strerror(avahi_server_errno(s)));
        break;
      default:
        break;
    }
  }

  static void on_group_state(AvahiServer* s, AvahiSEntryGroup* g, AvahiEntryGroupState state,
                             void* userdata) {
    auto* core = static_cast<Core*>(userdata);
    if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
      log_target(kLogTarget)->debug("mDNS records of {} announced", core->service_name);
    }
    if (state == AVAHI_ENTRY_GROUP_COLLISION) {
      // Another host offers a service under this name: take the next free one.
      char* next = avahi_alternative_service_name(core->service_name.c_str());
      core->service_name = next;
      avahi_free(next);
      log_target(kLogTarget)->debug("mDNS service name taken; trying {}", core->service_name);
      avahi_s_entry_group_reset(g);
      core->publish(s, g);
    }
  }

  // Called once, by shutdown(); a thread that already ended is not waited for.
  void count_as_shutting_down() {
    std::lock_guard lock(finished_mutex);
    if (finished) return;
    counted_as_shutting_down = true;
    auto& all = shutting_down();
    std::lock_guard all_lock(all.mutex);
    ++all.count;
  }

  void mark_finished() {
    {
      std::lock_guard lock(finished_mutex);
      finished = true;
      if (counted_as_shutting_down) {
        auto& all = shutting_down();
        std::lock_guard all_lock(all.mutex);
        --all.count;
        all.ended.notify_all();
      }
    }
    finished_changed.notify_all();
  }

  // The thread's whole life. `started` learns whether the sockets were made.
  static void run(std::shared_ptr<Core> core, std::string host_label,
                  std::shared_ptr<std::promise<bool>> started) {
    core->poll = avahi_simple_poll_new();
    if (!core->poll) {
      started->set_value(false);
      core->mark_finished();
      return;
    }
    const AvahiPoll* api = avahi_simple_poll_get(core->poll);
    AvahiWatch* command_watch = api->watch_new(api, core->wake.fd(), AVAHI_WATCH_IN, &Core::on_command, core.get());

    AvahiServerConfig config;
    avahi_server_config_init(&config);
    avahi_free(config.host_name);
    config.host_name = avahi_strdup(host_label.c_str());
    config.publish_hinfo = 0;
    config.publish_workstation = 0;
    config.publish_domain = 0;
    config.publish_addresses = 1;
    config.enable_wide_area = 0;
    config.disallow_other_stacks = 0;
    int error = 0;
    if (command_watch) {
      core->server = avahi_server_new(api, &config, &Core::on_server_state, core.get(), &error);
    }
    avahi_server_config_free(&config);

    started->set_value(core->server != nullptr);
    if (core->server) {
      while (!core->quitting) {
        if (avahi_simple_poll_iterate(core->poll, -1) != 0) break;
      }
      std::this_thread::sleep_for(core->goodbye_delay);  // the test seam; none otherwise
      if (core->group) {
        avahi_s_entry_group_free(core->group);  // sends the goodbyes
        core->group = nullptr;
      }
      const auto until = std::chrono::steady_clock::now() + kGoodbyeGrace;
      for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
        if (avahi_simple_poll_iterate(core->poll, static_cast<int>(left) + 1) != 0) break;
      }
      avahi_server_free(core->server);
      core->server = nullptr;
    }
    if (command_watch) api->watch_free(command_watch);
    avahi_simple_poll_free(core->poll);
    core->poll = nullptr;
    core->mark_finished();
  }
};

MdnsResponder::MdnsResponder(std::shared_ptr<Core> core) : core_(std::move(core)) {}

MdnsResponder::~MdnsResponder() { shutdown(); }

std::shared_ptr<MdnsResponder> MdnsResponder::create(const std::string& host_label) {
  static std::once_flag log_routed;
  std::call_once(log_routed, [] { avahi_set_log_function(&forward_avahi_log); });

  auto core = std::make_shared<Core>();
  if (!core->wake.valid()) return nullptr;
  core->goodbye_delay = test_goodbye_delay();
  if (core->goodbye_delay.count() > 0) {
    log_target(kLogTarget)->debug("mDNS goodbyes held back {} ms by {}, a testing aid", core->goodbye_delay.count(),
                                  kTestGoodbyeDelayVariable);
  }
  auto started = std::make_shared<std::promise<bool>>();
  auto result = started->get_future();
  try {
    std::thread(&Core::run, core, host_label, started).detach();
  } catch (const std::system_error&) {
    return nullptr;
  }
  std::shared_ptr<MdnsResponder> responder(new MdnsResponder(core));
  if (!answered_true(result)) {
    return nullptr;  // the destructor tells a thread that is still starting to end
  }
  return responder;
}

bool MdnsResponder::register_service(const ServiceDescription& description) {
  auto answer = std::make_shared<std::promise<bool>>();
  auto result = answer->get_future();
  const bool posted = core_->post([core = core_.get(), description, answer] {
    answer->set_value(core->register_on_thread(description));
  });
  if (!posted) return false;
  return answered_true(result);
}

void MdnsResponder::shutdown() {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->shutdown_sent) return;
    core_->commands.push_back([core = core_.get()] { core->quitting = true; });
    core_->shutdown_sent = true;
  }
  core_->count_as_shutting_down();
  core_->wake.notify();
}

bool MdnsResponder::wait_finished(std::chrono::milliseconds limit) const {
  std::unique_lock lock(core_->finished_mutex);
  return core_->finished_changed.wait_for(lock, limit, [&] { return core_->finished; });
}

bool MdnsResponder::wait_all_shut_down(std::chrono::milliseconds limit) {
  auto& all = shutting_down();
  std::unique_lock lock(all.mutex);
  return all.ended.wait_for(lock, limit, [&] { return all.count == 0; });
}

}  // namespace zorvik
