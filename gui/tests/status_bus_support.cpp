/*
 * Test doubles for D-Bus clients. SilentBus accepts Unix-socket connections on a thread of its own
 * and never answers; it counts them for waiters. UnreachableBus is a loopback TCP listener whose
 * queue is held by its own connection. PrivateBus starts a dbus-daemon and takes its address from
 * a pipe. WatcherStandIn serves a StatusNotifierWatcher object from its own GLib loop thread and
 * records item registrations. BusClient makes synchronous calls. Each double leaves its address
 * empty when any setup step fails, and callers check that address before using it.
 */
#include "status_bus_support.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "../../core/tests/support/picked_port.hpp"
#include "pipe_line.hpp"

namespace zorvik::test {

using namespace std::chrono_literals;

SilentBus::SilentBus(const std::filesystem::path& path, bool close_at_once) : close_at_once_(close_at_once) {
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  const std::string text = path.string();
  // A path as long as sun_path leaves no room for the terminating NUL, so it gets no address.
  if (text.size() >= sizeof where.sun_path) return;
  std::memcpy(where.sun_path, text.c_str(), text.size() + 1);
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The eventfd only wakes run()'s poll at destruction.
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  if (listener_ < 0 || stop_ < 0) return;
  if (::bind(listener_, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) return;
  if (::listen(listener_, 16) != 0) return;
  address_ = "unix:path=" + text;
  // Started last, so a joinable thread means the listener and eventfd are both valid.
  thread_ = std::thread([this] { run(); });
}

SilentBus::~SilentBus() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    // Writing 1 makes the eventfd readable, which ends run()'s loop; the write's result is not
    // needed.
    [[maybe_unused]] const auto written = ::write(stop_, &one, sizeof one);
    thread_.join();
  }
  if (listener_ >= 0) ::close(listener_);
  if (stop_ >= 0) ::close(stop_);
}

// Counts every accept, including those closed at once, and returns false if `limit` passes first.
bool SilentBus::wait_for_connections(int count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return accepted_ >= count; });
}

// With close_at_once_, open_ never rises, so this holds right after any accept.
bool SilentBus::wait_until_all_closed(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return open_ == 0; });
}

void SilentBus::run() {
  // The listener, the stop signal, then the connections held.
  std::vector<pollfd> fds{{listener_, POLLIN, 0}, {stop_, POLLIN, 0}};
  for (;;) {
    for (auto& fd : fds) fd.revents = 0;
    // A failed poll, such as one interrupted by a signal, is retried.
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    // Stop is checked before the listener, so a connection pending at shutdown is not taken.
    if (fds[1].revents) break;
    if (fds[0].revents & POLLIN) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) {
        std::lock_guard lock(mutex_);
        ++accepted_;
        // Closed at once, the client sees its connection end before any reply; otherwise it is
        // held and watched.
        if (close_at_once_) {
          ::close(connection);
        } else {
          ++open_;
          fds.push_back({connection, POLLIN, 0});
        }
        changed_.notify_all();
      }
    }
    // What a client writes is read and dropped; its end of file closes ours.
    for (std::size_t i = 2; i < fds.size();) {
      if (fds[i].revents == 0) {
        ++i;
        continue;
      }
      char buffer[512];
      // End of file (0) or an error (-1) both close the connection.
      if (::read(fds[i].fd, buffer, sizeof buffer) > 0) {
        ++i;
        continue;
      }
      ::close(fds[i].fd);
      fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
      std::lock_guard lock(mutex_);
      --open_;
      changed_.notify_all();
    }
  }
  // Connections still held when stopped are closed here; the listener and eventfd are closed by
  // the destructor.
  for (std::size_t i = 2; i < fds.size(); ++i) ::close(fds[i].fd);
}

UnreachableBus::UnreachableBus() {
  const PickedPort picked = bind_picked_port(INADDR_LOOPBACK, /*reuse=*/false, /*backlog=*/0);
  listener_ = picked.fd;
  // A backlog of 0 leaves the queue one place.
  if (listener_ < 0 || ::listen(listener_, 0) != 0) return;
  // queued_ is connected and never accepted, so it holds the queue's place for this object's life;
  // address_ is set only if that connect succeeds.
  queued_ = cloexec_socket();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(picked.port);
  if (queued_ < 0 || ::connect(queued_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return;
  address_ = "tcp:host=127.0.0.1,port=" + std::to_string(picked.port);
}

UnreachableBus::~UnreachableBus() {
  if (queued_ >= 0) ::close(queued_);
  if (listener_ >= 0) ::close(listener_);
}

PrivateBus::PrivateBus(const std::filesystem::path& folder) {
  int fds[2];
  if (::pipe(fds) != 0) return;
  // The child closes the read end and passes the write end's number to --print-address, so the
  // daemon writes its address line there. If exec fails, _exit(127) closes that end unwritten.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(fds[0]);
    const std::string address = "--address=unix:path=" + (folder / "bus").string();
    const std::string print = "--print-address=" + std::to_string(fds[1]);
    ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", address.c_str(), print.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  // Our write end must be closed first: otherwise, with the child gone, the pipe never reaches end
  // of file and the read waits the full 30 s. A failed fork leaves pid_ at -1 and the line empty.
  address_ = read_first_line(fds[0], 30s);
  ::close(fds[0]);
}

// SIGTERM, then a non-blocking reap every 10 ms for up to 30 s; after that SIGKILL and a blocking
// wait, so the child is always reaped.
PrivateBus::~PrivateBus() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
}

namespace {

// Introspection data; only its one interface is registered.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Authenticates and joins as a message-bus client; any failure gives null, and its error is
// dropped.
GDBusConnection* connect(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

}  // namespace

WatcherStandIn::WatcherStandIn(const std::string& address) {
  context_ = g_main_context_new();
  // A context of its own, so method and property callbacks run on thread_ and not on the caller's
  // loop.
  loop_ = g_main_loop_new(context_, FALSE);
  bus_ = connect(address);
  if (!bus_) return;
  // Otherwise a bus that goes away could end the test process.
  g_dbus_connection_set_exit_on_close(bus_, FALSE);
  // Parsed once per process and shared by every instance.
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable calls{&WatcherStandIn::on_call, &WatcherStandIn::on_property, nullptr, {}};
  // GDBus dispatches an object's calls in the thread-default context current at registration,
  // hence the push around it.
  g_main_context_push_thread_default(context_);
  registration_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info->interfaces[0], &calls,
                                                    this, nullptr, nullptr);
  g_main_context_pop_thread_default(context_);
  // Served from here on; the name last, so that an item that sees it appear finds the object.
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  // Registering the object and starting the loop come first, so a call that arrives once the name
  // is seen is served.
  GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, nullptr);
  if (reply) {
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    // owns_name_ is true only for the reply value 1; no reply within 30000 ms leaves it false.
    owns_name_ = result == 1;
    g_variant_unref(reply);
  }
}

WatcherStandIn::~WatcherStandIn() {
  if (bus_) {
    // Unregistering and closing first stop new callbacks before the loop ends.
    if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
  }
  if (thread_.joinable()) {
    // Quit from inside the loop: a quit before it runs would be forgotten.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return gboolean(G_SOURCE_REMOVE); },
        loop_, nullptr);
    g_source_attach(quit, context_);
    g_source_unref(quit);
    thread_.join();
  }
  // Whatever the closing left queued, then the loop and its context.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  if (bus_) g_object_unref(bus_);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

bool WatcherStandIn::owns_name() const { return owns_name_; }

std::vector<WatcherStandIn::Registration> WatcherStandIn::registrations() const {
  std::lock_guard lock(mutex_);
  return registrations_;
}

void WatcherStandIn::on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
  auto* watcher = static_cast<WatcherStandIn*>(self);
  // Only item registrations are recorded; RegisterStatusNotifierHost and any other method get an
  // empty reply. A null sender, as on a peer connection, is kept as "".
  if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    std::lock_guard lock(watcher->mutex_);
    watcher->registrations_.push_back({sender ? sender : "", service});
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* WatcherStandIn::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                      GError** error, gpointer self) {
  auto* watcher = static_cast<WatcherStandIn*>(self);
  // The services in registration order, duplicates included.
  if (std::strcmp(name, "RegisteredStatusNotifierItems") == 0) {
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    std::lock_guard lock(watcher->mutex_);
    for (const auto& registration : watcher->registrations_) {
      g_variant_builder_add(&items, "s", registration.service.c_str());
    }
    return g_variant_builder_end(&items);
  }
  if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (std::strcmp(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // Any other property name fails with UNKNOWN_PROPERTY.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

std::string Variant::print() const {
  // A null variant, as from a failed call, prints as "(nothing)".
  if (!value_) return "(nothing)";
  // TRUE adds type annotations, so that types show in the printed text.
  gchar* text = g_variant_print(value_, TRUE);
  std::string printed = text;
  g_free(text);
  return printed;
}

BusClient::BusClient(const std::string& address) : bus_(connect(address)) {
  if (bus_) g_dbus_connection_set_exit_on_close(bus_, FALSE);
}

BusClient::~BusClient() {
  if (bus_) {
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
}

// A null `parameters` sends no arguments; the reply type is not checked. On failure the reply is
// null and, if `error` is given, the message is copied into it.
Variant BusClient::call(const std::string& destination, const std::string& path, const std::string& interface,
                        const std::string& method, GVariant* parameters, std::string* error,
                        std::chrono::milliseconds limit) {
  GError* failure = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus_, destination.c_str(), path.c_str(), interface.c_str(),
                                                method.c_str(), parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                static_cast<gint>(limit.count()), nullptr, &failure);
  if (failure) {
    if (error) *error = failure->message;
    g_error_free(failure);
  }
  return Variant(reply);
}

std::vector<std::string> BusClient::names() {
  std::vector<std::string> names;
  // An empty list when the call fails.
  Variant reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", nullptr);
  if (!reply) return names;
  GVariantIter* iter = nullptr;
  g_variant_get(reply.get(), "(as)", &iter);
  const gchar* name = nullptr;
  while (g_variant_iter_next(iter, "&s", &name)) names.emplace_back(name);
  g_variant_iter_free(iter);
  return names;
}

}  // namespace zorvik::test
