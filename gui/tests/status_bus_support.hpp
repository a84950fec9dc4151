#pragma once
// Test aids for the status-bar icon on a D-Bus session bus: a private bus
// daemon, and a stand-in for the tray's StatusNotifierWatcher that records
// which items register with it.
#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zorvik::test {

// How long making the status icon may hold its caller, and so the window's
// first frame, on a bus that does not answer: the set-up waits at most 2 s
// for the bus's socket and never for the bus itself; the rest is room for a
// loaded machine (two cores shared with other tests). A set-up that waited
// for a silent bus (8 s, say) goes well past it.
inline constexpr std::chrono::milliseconds kIconSetUpBound{4500};

// A measured time in whole milliseconds, for a failure message.
inline long long whole_milliseconds(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// A session bus whose daemon takes connections and never answers (hung or
// stopped): a Unix socket at `path` that accepts every connection and reads
// what comes, writing nothing back. With `close_at_once` it closes each
// connection instead, as a daemon that refuses.
class SilentBus {
 public:
  explicit SilentBus(const std::filesystem::path& path, bool close_at_once = false);
  ~SilentBus();
  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;
  // Empty when it could not listen.
  const std::string& address() const { return address_; }
  // Whether `count` connections have come within `limit`.
  bool wait_for_connections(int count, std::chrono::milliseconds limit) const;
  // Whether the clients have closed every connection taken so far within `limit`.
  bool wait_until_all_closed(std::chrono::milliseconds limit) const;

 private:
  void run();

  std::string address_;
  bool close_at_once_;
  int listener_ = -1;
  int stop_ = -1;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int accepted_ = 0;
  int open_ = 0;
  std::thread thread_;
};

// A session bus whose socket cannot be reached: a TCP listener on
// 127.0.0.1 that never accepts, its one-place queue filled by a connection
// of its own, so that the kernel drops further connection requests and a
// client's connect waits until the client gives up.
class UnreachableBus {
 public:
  UnreachableBus();
  ~UnreachableBus();
  UnreachableBus(const UnreachableBus&) = delete;
  UnreachableBus& operator=(const UnreachableBus&) = delete;
  // Empty when it could not listen or fill its queue.
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  int listener_ = -1;
  int queued_ = -1;
};

// A dbus-daemon of its own, listening in `folder`.
class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& folder);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  const std::string& address() const { return address_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// Owns org.kde.StatusNotifierWatcher on the bus at `address` from
// construction to destruction, answering on a thread of its own.
class WatcherStandIn {
 public:
  struct Registration {
    std::string sender;   // the unique name of the registering connection
    std::string service;  // the argument: the item's bus name (or its path)
  };

  explicit WatcherStandIn(const std::string& address);
  ~WatcherStandIn();
  WatcherStandIn(const WatcherStandIn&) = delete;
  WatcherStandIn& operator=(const WatcherStandIn&) = delete;

  // Whether it holds the watcher's name on the bus.
  bool owns_name() const;
  std::vector<Registration> registrations() const;

 private:
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                               GError** error, gpointer self);

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint registration_ = 0;
  bool owns_name_ = false;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Registration> registrations_;
};

// A GVariant that unreferences itself.
class Variant {
 public:
  Variant() = default;
  explicit Variant(GVariant* value) : value_(value) {}
  ~Variant() {
    if (value_) g_variant_unref(value_);
  }
  Variant(Variant&& other) noexcept : value_(other.value_) { other.value_ = nullptr; }
  Variant& operator=(Variant&& other) noexcept {
    std::swap(value_, other.value_);
    return *this;
  }
  GVariant* get() const { return value_; }
  explicit operator bool() const { return value_ != nullptr; }
  std::string print() const;

 private:
  GVariant* value_ = nullptr;
};

// A client connection of the test's own to the bus at `address`.
class BusClient {
 public:
  explicit BusClient(const std::string& address);
  ~BusClient();
  BusClient(const BusClient&) = delete;
  BusClient& operator=(const BusClient&) = delete;
  bool connected() const { return bus_ != nullptr; }

  // A method call with a time limit; nothing, and the error's text in
  // `error`, when it failed. `parameters` may be null and is consumed.
  Variant call(const std::string& destination, const std::string& path, const std::string& interface,
               const std::string& method, GVariant* parameters, std::string* error = nullptr,
               std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The names on the bus.
  std::vector<std::string> names();

 private:
  GDBusConnection* bus_ = nullptr;
};

}  // namespace zorvik::test
