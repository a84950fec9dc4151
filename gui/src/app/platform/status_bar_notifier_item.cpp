// The status-bar icon on Linux desktops: a StatusNotifierItem that the
// process exports on the session bus itself (GIO's D-Bus support), with its
// menu beside it as a com.canonical.dbusmenu object. The desktop's tray (a
// status-notifier host) reads the icon, the tooltip and the menu from these
// objects; it calls Activate for a left click, SecondaryActivate for a middle
// click, and ContextMenu for a right click when it does not show the
// exported menu itself.
//
// The bus's messages are dispatched on a main context of our own, which the
// window's event loop iterates on the main thread: the two event channels
// are filled there. A thread of its own only watches that context and wakes
// the loop when the bus has work for it.
//
// Only reaching the bus's socket happens before the window's first frame;
// the D-Bus handshake, the exported objects and the bus name follow
// asynchronously on that context, so a bus that never answers (a hung or
// stopped daemon) leaves the window working without an icon, and one that
// answers late shows the icon then.
#include <gio/gio.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zorvik/gui/status_bar.hpp"

namespace zorvik {

namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kMenuPath = "/StatusNotifierItem/Menu";
constexpr const char* kItemId = "com.zorvik.server";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// The menu never changes after it is made: one layout revision.
constexpr guint32 kMenuRevision = 1;
constexpr gint32 kRootId = 0;
// org.freedesktop.DBus.RequestName: fail rather than wait in a queue.
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;

constexpr const char* kInterfaces = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus">
      <arg name="status" type="s"/>
    </signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg name="revision" type="u"/>
      <arg name="parent" type="i"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg name="id" type="i"/>
      <arg name="timestamp" type="u"/>
    </signal>
  </interface>
</node>)xml";

// How long an item that goes away lets the context run for its name
// watch, or its cancelled set-up, to let go; their own messages come back
// far sooner.
constexpr std::chrono::milliseconds kWatchReleaseLimit{1000};
// How long the main thread waits, before the first frame, for the bus's
// socket to be reached (a local socket is reached at once or never).
constexpr std::chrono::milliseconds kConnectLimit{2000};
// RequestName's limit; the unique name serves when it passes.
constexpr gint kRequestNameLimitMs = 2000;
// Dispatches per pump, so that a flood of calls cannot hold up the frame.
constexpr int kPumpLimit = 64;

// Never freed: the objects of every icon are dispatched here. GDBus does
// its I/O on a thread of its own and only attaches sources to this context
// from there; with ownerless polling each attachment signals the context's
// wake-up fd even while no thread iterates it, so watching that one fd
// tells when there is work.
struct BusContext {
  GMainContext* context;
  GPollFD wakeup;
};

const BusContext& bus() {
  static const BusContext instance = [] {
    BusContext made{g_main_context_new_with_flags(G_MAIN_CONTEXT_FLAGS_OWNERLESS_POLLING), {-1, 0, 0}};
    // New, the context polls nothing but its wake-up fd.
    GPollFD fds[2]{};
    gint timeout = 0;
    if (g_main_context_acquire(made.context)) {
      if (g_main_context_query(made.context, G_MAXINT, &timeout, fds, 2) == 1) made.wakeup = fds[0];
      g_main_context_release(made.context);
    }
    return made;
  }();
  return instance;
}
GMainContext* bus_context() { return bus().context; }
std::atomic<bool> bus_context_used{false};

// Runs the context on this thread until `done` is set or `limit` has passed.
void run_bus_context_until(const bool& done, std::chrono::milliseconds limit) {
  bool expired = false;
  GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
  g_source_set_callback(
      timer,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired, nullptr);
  g_source_attach(timer, bus_context());
  while (!done && !expired) g_main_context_iteration(bus_context(), TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
}

// Wakes the window's loop when the context has work: polls the context's
// wake-up fd (it never iterates the context, the main thread does) and,
// after each wake-up, waits for the pump that follows, which acknowledges
// the fd, before it polls again.
class BusWatcher {
 public:
  explicit BusWatcher(std::function<void()> wake) : wake_(std::move(wake)) {
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (stop_fd_ >= 0 && bus().wakeup.fd >= 0) thread_ = std::thread([this] { run(); });
  }
  ~BusWatcher() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    pumped_.notify_all();
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto written = ::write(stop_fd_, &one, sizeof one);
      thread_.join();
    }
    if (stop_fd_ >= 0) ::close(stop_fd_);
  }
  BusWatcher(const BusWatcher&) = delete;
  BusWatcher& operator=(const BusWatcher&) = delete;

  // Main thread, after each pump; `more` when it stopped at its limit.
  void pumped(bool more) {
    {
      std::lock_guard lock(mutex_);
      ++pumps_;
      if (more) wake_();
    }
    pumped_.notify_all();
  }

 private:
  void run() {
    GPollFD fds[2] = {bus().wakeup, {stop_fd_, G_IO_IN, 0}};
    for (;;) {
      fds[0].revents = 0;
      fds[1].revents = 0;
      const gint ready = g_poll(fds, 2, -1);
      std::unique_lock lock(mutex_);
      if (stopping_) return;
      if (ready <= 0 || fds[0].revents == 0) continue;
      const std::uint64_t seen = pumps_;
      wake_();
      pumped_.wait(lock, [&] { return stopping_ || pumps_ != seen; });
    }
  }

  std::function<void()> wake_;
  int stop_fd_ = -1;
  std::mutex mutex_;
  std::condition_variable pumped_;
  std::uint64_t pumps_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

// The window loop's waker, and its watcher once an icon is on the bus. Main thread.
std::mutex waking_mutex;
std::function<void()> waker;
std::unique_ptr<BusWatcher> watcher;

void start_watching() {
  std::lock_guard lock(waking_mutex);
  if (waker && !watcher && bus_context_used) watcher = std::make_unique<BusWatcher>(waker);
}

GDBusNodeInfo* interfaces() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterfaces, nullptr);
  return info;
}

std::string take_message(GError* error) {
  std::string message = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return message;
}

// The icon as the item's pixmap list: one image whose pixels are ARGB32 in
// network byte order (alpha, red, green, blue), not premultiplied.
GVariant* pixmap_list(const RgbaImage& image) {
  std::vector<guint8> argb(image.pixels.size());
  for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
    argb[i] = image.pixels[i + 3];
    argb[i + 1] = image.pixels[i];
    argb[i + 2] = image.pixels[i + 1];
    argb[i + 3] = image.pixels[i + 2];
  }
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  g_variant_builder_add(&list, "(ii@ay)", static_cast<gint32>(image.width), static_cast<gint32>(image.height), bytes);
  return g_variant_builder_end(&list);
}

GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// A menu label: a single underscore would be taken for a mnemonic marker.
std::string menu_label(const std::string& text) {
  std::string label;
  for (char c : text) {
    label += c;
    if (c == '_') label += '_';
  }
  return label;
}

bool wanted(const std::vector<std::string>& names, const char* name) {
  return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

std::vector<std::string> strings_of(GVariant* array) {
  std::vector<std::string> strings;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  const gchar* text = nullptr;
  while (g_variant_iter_next(&iter, "&s", &text)) strings.emplace_back(text);
  return strings;
}

std::vector<gint32> ints_of(GVariant* array) {
  std::vector<gint32> ints;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  gint32 value = 0;
  while (g_variant_iter_next(&iter, "i", &value)) ints.push_back(value);
  return ints;
}

// What the name watch's callbacks use. The watch's destroy notification
// deletes it, so it outlives an item that gave up waiting for that.
struct NameWatch {
  std::string service;       // the item's bus name, for the tray's watcher
  bool* released = nullptr;  // set by the destroy notification while the item waits for it
};

// The outcome of reaching the bus's socket. Its callback deletes it once
// the item has stopped waiting for it.
struct StreamAttempt {
  GIOStream* stream = nullptr;
  GError* error = nullptr;
  bool done = false;
  bool abandoned = false;
};

class NotifierItem;

// What the asynchronous set-up's callbacks use: the item while it lives, and
// the cancellable that the item's destruction triggers. The set-up's last
// callback deletes it, so it outlives an item that gave up waiting for that.
struct Setup {
  NotifierItem* item = nullptr;
  GCancellable* cancellable = g_cancellable_new();
  bool* ended = nullptr;  // set when the set-up ends while the item's destruction waits for it
  Setup() = default;
  Setup(const Setup&) = delete;
  Setup& operator=(const Setup&) = delete;
  ~Setup() { g_object_unref(cancellable); }
};

class NotifierItem final : public StatusIcon {
 public:
  NotifierItem(RgbaImage image, std::string tooltip, StatusMenu menu)
      : image_(std::move(image)), tooltip_(std::move(tooltip)), menu_(std::move(menu)) {
    pixmaps_ = g_variant_ref_sink(pixmap_list(image_));
  }

  ~NotifierItem() override {
    // A set-up still under way is cancelled; its callbacks, which may
    // already be queued, leave the item alone from here on.
    Setup* setup = std::exchange(setup_, nullptr);
    if (setup) {
      setup->item = nullptr;
      g_cancellable_cancel(setup->cancellable);
    }
    // Calls already queued for the objects are refused from here on.
    if (item_registration_) g_dbus_connection_unregister_object(bus_, item_registration_);
    if (menu_registration_) g_dbus_connection_unregister_object(bus_, menu_registration_);
    if (setup) {
      // Briefly, for the cancelled set-up to end, so that nothing of it is left behind.
      bool ended = false;
      setup->ended = &ended;
      run_bus_context_until(ended, kWatchReleaseLimit);
      if (!ended) setup->ended = nullptr;
    }
    if (watch_) {
      // The watch lets go of its data and the connection only in later
      // dispatches of the context; until then queued callbacks may use them.
      bool released = false;
      name_watch_->released = &released;
      g_bus_unwatch_name(watch_);
      run_bus_context_until(released, kWatchReleaseLimit);
      if (!released) name_watch_->released = nullptr;
    }
    if (bus_) {
      // Closing the connection takes the item's name off the bus, and the
      // tray drops the icon.
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    g_variant_unref(pixmaps_);
  }

  // Reaches the bus's socket (within kConnectLimit) and starts the rest of
  // the set-up; an error when the socket cannot be reached.
  Result<std::monostate> publish(const char* address) {
    auto* attempt = new StreamAttempt;
    GCancellable* cancellable = g_cancellable_new();
    g_main_context_push_thread_default(bus_context());
    g_dbus_address_get_stream(address, cancellable, &NotifierItem::on_stream, attempt);
    g_main_context_pop_thread_default(bus_context());
    run_bus_context_until(attempt->done, kConnectLimit);
    if (!attempt->done) {
      g_cancellable_cancel(cancellable);
      run_bus_context_until(attempt->done, kWatchReleaseLimit);
    }
    g_object_unref(cancellable);
    if (!attempt->done) {
      attempt->abandoned = true;
      return Error{"the desktop session bus could not be reached in time"};
    }
    GIOStream* stream = attempt->stream;
    GError* error = attempt->error;
    delete attempt;
    if (!stream) return Error{"no desktop session bus: " + take_message(error)};

    // The handshake, then the objects and the name, as the bus answers.
    setup_ = new Setup;
    setup_->item = this;
    bus_context_used = true;
    g_main_context_push_thread_default(bus_context());
    g_dbus_connection_new(stream, nullptr,
                          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                          nullptr, setup_->cancellable, &NotifierItem::on_connected, setup_);
    g_main_context_pop_thread_default(bus_context());
    g_object_unref(stream);
    start_watching();
    return std::monostate{};
  }

  const RgbaImage& image() const override { return image_; }
  const std::string& tooltip() const override { return tooltip_; }
  const StatusMenu& menu() const override { return menu_; }

 private:
  static void on_stream(GObject*, GAsyncResult* result, gpointer data) {
    auto* attempt = static_cast<StreamAttempt*>(data);
    GError* error = nullptr;
    GIOStream* stream = g_dbus_address_get_stream_finish(result, nullptr, &error);
    if (attempt->abandoned) {
      if (stream) g_object_unref(stream);
      g_clear_error(&error);
      delete attempt;
      return;
    }
    attempt->stream = stream;
    attempt->error = error;
    attempt->done = true;
  }

  static void end_setup(Setup* setup) {
    if (setup->item) setup->item->setup_ = nullptr;
    if (setup->ended) *setup->ended = true;
    delete setup;
  }

  // The handshake's end. A bus that failed it leaves the item off the bus,
  // and says nothing: the window works without an icon.
  static void on_connected(GObject*, GAsyncResult* result, gpointer data) {
    auto* setup = static_cast<Setup*>(data);
    GDBusConnection* bus = g_dbus_connection_new_finish(result, nullptr);
    NotifierItem* item = setup->item;
    if (!item || !bus) {
      if (bus) {
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
      }
      end_setup(setup);
      return;
    }
    item->bus_ = bus;
    // A bus that goes away takes the icon with it, not the program.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    if (!item->export_objects()) {
      end_setup(setup);
      return;
    }
    // The name that hosts know an item by; the unique name serves should it
    // be taken, or should the bus not grant it in time.
    static std::atomic<unsigned> next_item{1};
    item->bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(next_item++);
    g_main_context_push_thread_default(bus_context());
    g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "RequestName", g_variant_new("(su)", item->bus_name_.c_str(), kDoNotQueue),
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kRequestNameLimitMs, setup->cancellable,
                           &NotifierItem::on_name_reply, setup);
    g_main_context_pop_thread_default(bus_context());
  }

  static void on_name_reply(GObject* bus, GAsyncResult* result, gpointer data) {
    auto* setup = static_cast<Setup*>(data);
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
    guint32 granted = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &granted);
      g_variant_unref(reply);
    }
    if (NotifierItem* item = setup->item) {
      if (granted != kPrimaryOwner) item->bus_name_ = g_dbus_connection_get_unique_name(item->bus_);
      item->watch_tray();
    }
    end_setup(setup);
  }

  bool export_objects() {
    static const GDBusInterfaceVTable item_calls{&NotifierItem::on_item_call, &NotifierItem::on_item_property,
                                                 nullptr, {}};
    static const GDBusInterfaceVTable menu_calls{&NotifierItem::on_menu_call, &NotifierItem::on_menu_property,
                                                 nullptr, {}};
    GDBusNodeInfo* info = interfaces();
    if (!info) return false;
    g_main_context_push_thread_default(bus_context());
    item_registration_ = g_dbus_connection_register_object(
        bus_, kItemPath, g_dbus_node_info_lookup_interface(info, kItemInterface), &item_calls, this, nullptr, nullptr);
    if (item_registration_) {
      menu_registration_ = g_dbus_connection_register_object(
          bus_, kMenuPath, g_dbus_node_info_lookup_interface(info, kMenuInterface), &menu_calls, this, nullptr,
          nullptr);
    }
    g_main_context_pop_thread_default(bus_context());
    return item_registration_ && menu_registration_;
  }

  // Registered with the tray's watcher now if it runs, and again whenever
  // one (re)appears: a watcher that restarts has forgotten every item.
  void watch_tray() {
    name_watch_ = new NameWatch{bus_name_};
    g_main_context_push_thread_default(bus_context());
    watch_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            &NotifierItem::on_watcher_appeared, nullptr, name_watch_,
                                            &NotifierItem::on_watch_released);
    g_main_context_pop_thread_default(bus_context());
  }

  // Menu item ids on the bus: the root is 0, the items 1, 2, ... in order.
  const StatusMenuItem* item_at(gint32 id) const {
    if (id < 1 || static_cast<std::size_t>(id) > menu_.items().size()) return nullptr;
    return &menu_.items()[static_cast<std::size_t>(id - 1)];
  }
  bool known(gint32 id) const { return id == kRootId || item_at(id); }

  // One property of a menu entry, or nothing when it has no such property.
  GVariant* entry_property(gint32 id, const char* name) const {
    if (id == kRootId) {
      if (std::strcmp(name, "children-display") == 0) return g_variant_new_string("submenu");
      return nullptr;
    }
    const StatusMenuItem* item = item_at(id);
    if (!item) return nullptr;
    if (std::strcmp(name, "label") == 0) return g_variant_new_string(menu_label(item->text).c_str());
    if (std::strcmp(name, "enabled") == 0) return g_variant_new_boolean(item->enabled);
    if (std::strcmp(name, "visible") == 0) return g_variant_new_boolean(TRUE);
    return nullptr;
  }

  GVariant* entry_properties(gint32 id, const std::vector<std::string>& names) const {
    static constexpr const char* kRootProperties[] = {"children-display"};
    static constexpr const char* kItemProperties[] = {"label", "enabled", "visible"};
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    const auto add = [&](const char* name) {
      if (!wanted(names, name)) return;
      if (GVariant* value = entry_property(id, name)) g_variant_builder_add(&properties, "{sv}", name, value);
    };
    if (id == kRootId) {
      for (const char* name : kRootProperties) add(name);
    } else {
      for (const char* name : kItemProperties) add(name);
    }
    return g_variant_builder_end(&properties);
  }

  // An entry with its children down to `depth` levels (-1: all of them).
  GVariant* layout(gint32 id, gint32 depth, const std::vector<std::string>& names) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == kRootId && depth != 0) {
      for (std::size_t i = 1; i <= menu_.items().size(); ++i) {
        g_variant_builder_add(&children, "v", layout(static_cast<gint32>(i), depth > 0 ? depth - 1 : depth, names));
      }
    }
    return g_variant_new("(i@a{sv}av)", id, entry_properties(id, names), &children);
  }

  // A chosen item goes to the menu channel; other events (hovered, opened,
  // closed) and disabled items are not choices.
  void menu_event(gint32 id, const char* event) const {
    const StatusMenuItem* item = item_at(id);
    if (item && item->enabled && std::strcmp(event, "clicked") == 0) post_menu_event(MenuEvent{item->id});
  }

  static void return_unknown(GDBusMethodInvocation* invocation, gint32 id) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "no menu entry with id %d", id);
  }

  static void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant*, GDBusMethodInvocation* invocation, gpointer) {
    if (std::strcmp(method, "Activate") == 0) {
      post_icon_event({IconEvent::Kind::Click, PointerButton::Left, true});
    } else if (std::strcmp(method, "SecondaryActivate") == 0) {
      post_icon_event({IconEvent::Kind::Click, PointerButton::Middle, true});
    } else if (std::strcmp(method, "ContextMenu") == 0) {
      post_icon_event({IconEvent::Kind::Click, PointerButton::Right, true});
    }
    // Scroll: the icon has nothing to scroll.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                    GError** error, gpointer self) {
    const auto* item = static_cast<const NotifierItem*>(self);
    const auto is = [&](const char* property) { return std::strcmp(name, property) == 0; };
    if (is("Category")) return g_variant_new_string("ApplicationStatus");
    if (is("Id")) return g_variant_new_string(kItemId);
    if (is("Title")) return g_variant_new_string(item->tooltip_.c_str());
    if (is("Status")) return g_variant_new_string("Active");
    if (is("WindowId")) return g_variant_new_int32(0);
    if (is("IconPixmap")) return g_variant_ref(item->pixmaps_);
    if (is("OverlayIconPixmap") || is("AttentionIconPixmap")) return no_pixmaps();
    if (is("IconThemePath") || is("IconName") || is("OverlayIconName") || is("AttentionIconName") ||
        is("AttentionMovieName")) {
      return g_variant_new_string("");
    }
    if (is("ToolTip")) return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), item->tooltip_.c_str(), "");
    // Not a menu only: a left click is the item's own (Activate).
    if (is("ItemIsMenu")) return g_variant_new_boolean(FALSE);
    if (is("Menu")) return g_variant_new_object_path(kMenuPath);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }

  static void on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    const auto* item = static_cast<const NotifierItem*>(self);
    const auto is = [&](const char* name) { return std::strcmp(method, name) == 0; };
    if (is("GetLayout")) {
      gint32 parent = 0;
      gint32 depth = 0;
      GVariant* names = nullptr;
      g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
      const std::vector<std::string> wanted_names = strings_of(names);
      g_variant_unref(names);
      if (!item->known(parent)) return return_unknown(invocation, parent);
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(u@(ia{sv}av))", kMenuRevision, item->layout(parent, depth, wanted_names)));
    } else if (is("GetGroupProperties")) {
      GVariant* ids = nullptr;
      GVariant* names = nullptr;
      g_variant_get(parameters, "(@ai@as)", &ids, &names);
      std::vector<gint32> wanted_ids = ints_of(ids);
      const std::vector<std::string> wanted_names = strings_of(names);
      g_variant_unref(ids);
      g_variant_unref(names);
      if (wanted_ids.empty()) {
        for (gint32 id = 0; id <= static_cast<gint32>(item->menu_.items().size()); ++id) wanted_ids.push_back(id);
      }
      GVariantBuilder entries;
      g_variant_builder_init(&entries, G_VARIANT_TYPE("a(ia{sv})"));
      for (gint32 id : wanted_ids) {
        if (item->known(id)) g_variant_builder_add(&entries, "(i@a{sv})", id, item->entry_properties(id, wanted_names));
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &entries));
    } else if (is("GetProperty")) {
      gint32 id = 0;
      const gchar* name = nullptr;
      g_variant_get(parameters, "(i&s)", &id, &name);
      GVariant* value = item->entry_property(id, name);
      if (!value) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "no property %s on menu entry %d", name, id);
        return;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    } else if (is("Event")) {
      gint32 id = 0;
      const gchar* event = nullptr;
      g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
      if (!item->known(id)) return return_unknown(invocation, id);
      item->menu_event(id, event);
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (is("EventGroup")) {
      GVariant* events = g_variant_get_child_value(parameters, 0);
      GVariantBuilder unknown;
      g_variant_builder_init(&unknown, G_VARIANT_TYPE("ai"));
      GVariantIter iter;
      g_variant_iter_init(&iter, events);
      gint32 id = 0;
      const gchar* event = nullptr;
      while (g_variant_iter_next(&iter, "(i&svu)", &id, &event, nullptr, nullptr)) {
        if (item->known(id)) item->menu_event(id, event); else g_variant_builder_add(&unknown, "i", id);
      }
      g_variant_unref(events);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &unknown));
    } else if (is("AboutToShow")) {
      gint32 id = 0;
      g_variant_get(parameters, "(i)", &id);
      if (!item->known(id)) return return_unknown(invocation, id);
      // The menu is made once and never changes.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (is("AboutToShowGroup")) {
      GVariant* ids = g_variant_get_child_value(parameters, 0);
      GVariantBuilder updates;
      GVariantBuilder unknown;
      g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
      g_variant_builder_init(&unknown, G_VARIANT_TYPE("ai"));
      for (gint32 id : ints_of(ids)) {
        if (!item->known(id)) g_variant_builder_add(&unknown, "i", id);
      }
      g_variant_unref(ids);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", &updates, &unknown));
    } else {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                            method);
    }
  }

  static GVariant* on_menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                    GError** error, gpointer) {
    if (std::strcmp(name, "Version") == 0) return g_variant_new_uint32(3);
    if (std::strcmp(name, "TextDirection") == 0) return g_variant_new_string("ltr");
    if (std::strcmp(name, "Status") == 0) return g_variant_new_string("normal");
    if (std::strcmp(name, "IconThemePath") == 0) return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }

  static void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer data) {
    const auto* watch = static_cast<const NameWatch*>(data);
    // No reply awaited: a watcher that refuses leaves the icon unshown, nothing more.
    g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", watch->service.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                           nullptr, nullptr, nullptr);
  }

  static void on_watch_released(gpointer data) {
    auto* watch = static_cast<NameWatch*>(data);
    if (watch->released) *watch->released = true;
    delete watch;
  }

  RgbaImage image_;
  std::string tooltip_;
  StatusMenu menu_;
  GVariant* pixmaps_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint item_registration_ = 0;
  guint menu_registration_ = 0;
  guint watch_ = 0;
  NameWatch* name_watch_ = nullptr;  // owned by the watch
  Setup* setup_ = nullptr;           // while the set-up is under way; owned by its callbacks
  std::string bus_name_;
};

}  // namespace

Result<std::shared_ptr<StatusIcon>> create_status_icon(RgbaImage image, std::string tooltip, StatusMenu menu) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4) {
    return Error{"the icon image is not width x height RGBA"};
  }
  // Only the desktop's own session bus: GIO would otherwise fall back to
  // starting one of its own, where no tray listens.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return Error{"no desktop session bus"};
  auto icon = std::make_shared<NotifierItem>(std::move(image), std::move(tooltip), std::move(menu));
  if (auto published = icon->publish(address); !published) return published.error();
  register_status_icon(icon);
  return std::shared_ptr<StatusIcon>(icon);
}

void pump_status_bar_events() {
  if (!bus_context_used) return;
  int dispatched = 0;
  while (dispatched < kPumpLimit && g_main_context_iteration(bus_context(), FALSE)) ++dispatched;
  std::lock_guard lock(waking_mutex);
  // What a pump at its limit left behind gets the next frame at once.
  if (watcher) watcher->pumped(dispatched == kPumpLimit);
}

void set_status_bar_waker(std::function<void()> wake) {
  std::unique_ptr<BusWatcher> stopped;
  {
    std::lock_guard lock(waking_mutex);
    waker = std::move(wake);
    stopped = std::move(watcher);
  }
  stopped.reset();
  start_watching();
}

}  // namespace zorvik
