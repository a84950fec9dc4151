// The Linux status-bar icon on a private session bus, called the way a
// desktop's tray calls it: its properties, its methods, its menu and its
// registration with the tray's watcher; and buses that answer late, never
// or with a refusal. This thread pumps the component's events as the window's
// loop does.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "../../cli/tests/test_support.hpp"
#include "scoped_env.hpp"
#include "status_bus_support.hpp"
#include "zorvik/gui/status_bar.hpp"
#include "zorvik/gui/tray.hpp"

namespace zorvik {
namespace {

using namespace std::chrono_literals;
using test::BusClient;
using test::ScopedEnv;
using test::Variant;

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/StatusNotifierItem/Menu";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pump_status_bar_events();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
}

void drain_channels() {
  while (wait_status_bar_event_for(0ms)) {
  }
}

std::string describe(const std::optional<StatusBarEvent>& event) {
  if (!event) return "nothing";
  if (const auto* menu = std::get_if<MenuEvent>(&*event)) return "menu " + menu->id;
  const auto& icon = std::get<IconEvent>(*event);
  static const char* kinds[] = {"click", "double-click", "enter", "move", "leave"};
  static const char* buttons[] = {"left", "right", "middle"};
  return std::string(kinds[static_cast<int>(icon.kind)]) + " " + buttons[static_cast<int>(icon.button)] +
         (icon.released ? " released" : " pressed");
}

std::string next_event() { return describe(wait_status_bar_event_for(30s)); }

class StatusNotifierItem : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start";
    env_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", bus_.address());
    client_ = std::make_unique<BusClient>(bus_.address());
    ASSERT_TRUE(client_->connected());
    drain_channels();
  }
  void TearDown() override { drain_channels(); }

  // A call answered while this thread pumps; the call's own limit (30 s) bounds it.
  Variant call(const std::string& destination, const std::string& path, const std::string& interface,
               const std::string& method, GVariant* parameters, std::string* error = nullptr) {
    std::atomic<bool> done{false};
    Variant reply;
    std::thread caller([&] {
      reply = client_->call(destination, path, interface, method, parameters, error);
      done = true;
    });
    pump_until([&] { return done.load(); }, 60s);
    caller.join();
    return reply;
  }
  Variant call_item(const std::string& method, GVariant* parameters, std::string* error = nullptr) {
    return call(item_name(), kItemPath, kItemInterface, method, parameters, error);
  }
  Variant call_menu(const std::string& method, GVariant* parameters, std::string* error = nullptr) {
    return call(item_name(), kMenuPath, kMenuInterface, method, parameters, error);
  }
  Variant property(const char* interface, const char* path, const char* name) {
    return call(item_name(), path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name));
  }

  // The bus names of this process's items.
  std::vector<std::string> item_names() {
    std::vector<std::string> found;
    const std::string prefix = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-";
    for (const std::string& name : client_->names()) {
      if (name.starts_with(prefix)) found.push_back(name);
    }
    return found;
  }
  std::string item_name() {
    if (item_.empty()) {
      auto names = item_names();
      if (names.size() == 1) item_ = names.front();
    }
    return item_;
  }

  // Whether a name of this process's items not in `before` is on the bus
  // within `limit`; the icon's set-up goes on as this thread pumps.
  bool new_item_on_bus(const std::vector<std::string>& before, std::chrono::milliseconds limit = 30s) {
    return pump_until([&] {
      for (const std::string& name : item_names()) {
        if (std::find(before.begin(), before.end(), name) == before.end()) return true;
      }
      return false;
    }, limit);
  }

  // An icon, once it is on the bus.
  std::shared_ptr<StatusIcon> make_icon(RgbaImage image, StatusMenu menu) {
    const std::vector<std::string> before = item_names();
    auto icon = create_status_icon(std::move(image), kTrayTooltip, std::move(menu));
    EXPECT_TRUE(icon) << (icon ? "" : icon.error().message);
    if (!icon) return nullptr;
    EXPECT_TRUE(new_item_on_bus(before)) << "the icon never came onto the bus";
    return *icon;
  }

  test::TempDir dir_;
  test::PrivateBus bus_{dir_.path()};
  std::unique_ptr<ScopedEnv> env_;
  std::unique_ptr<BusClient> client_;
  std::string item_;
};

TEST_F(StatusNotifierItem, RefusesImagesThatAreNotWidthByHeightRgba) {
  struct Case {
    int width;
    int height;
    std::size_t bytes;
  };
  for (const Case& c : {Case{0, 0, 0}, Case{-1, 2, 8}, Case{2, 2, 15}, Case{2, 2, 17}, Case{32, 32, 32 * 32 * 3}}) {
    RgbaImage image{c.width, c.height, std::vector<std::uint8_t>(c.bytes, 0)};
    EXPECT_FALSE(create_status_icon(image, "t", StatusMenu(false))) << c.width << "x" << c.height << " " << c.bytes;
  }
  EXPECT_TRUE(item_names().empty());
}

TEST_F(StatusNotifierItem, ShowsTheTooltipAndTheImageAsArgbPixels) {
  // Distinct bytes, so that a channel in the wrong place shows.
  RgbaImage image{2, 1, {10, 20, 30, 40, 50, 60, 70, 80}};
  auto icon = make_icon(image, StatusMenu(false));
  ASSERT_TRUE(icon);
  ASSERT_FALSE(item_name().empty());

  const std::vector<std::pair<const char*, std::string>> expected{
      {"ToolTip", "<('', @a(iiay) [], 'Zorvik Control Center', '')>"},
      {"Title", "<'Zorvik Control Center'>"},
      {"Id", "<'com.zorvik.server'>"},
      {"Status", "<'Active'>"},
      {"Category", "<'ApplicationStatus'>"},
      {"ItemIsMenu", "<false>"},
      {"Menu", "<objectpath '/StatusNotifierItem/Menu'>"},
      {"IconName", "<''>"},
      {"IconPixmap", "<[(2, 1, [byte 0x28, 0x0a, 0x14, 0x1e, 0x50, 0x32, 0x3c, 0x46])]>"},
  };
  for (const auto& [name, value] : expected) {
    EXPECT_EQ(property(kItemInterface, kItemPath, name).print(), "(" + value + ",)") << name;
  }
  Variant all = call(item_name(), kItemPath, "org.freedesktop.DBus.Properties", "GetAll",
                     g_variant_new("(s)", kItemInterface));
  ASSERT_TRUE(all);
  Variant properties(g_variant_get_child_value(all.get(), 0));
  EXPECT_EQ(g_variant_n_children(properties.get()), 16u) << all.print();
}

TEST_F(StatusNotifierItem, TheTrayIconIsTheBlueDisc) {
  auto tray = build_tray();
  ASSERT_TRUE(tray);
  ASSERT_TRUE(new_item_on_bus({}));
  Variant pixmaps = property(kItemInterface, kItemPath, "IconPixmap");
  ASSERT_TRUE(pixmaps) << "no IconPixmap";
  Variant boxed(g_variant_get_child_value(pixmaps.get(), 0));
  Variant list(g_variant_get_variant(boxed.get()));
  ASSERT_EQ(g_variant_n_children(list.get()), 1u);
  gint32 width = 0;
  gint32 height = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(list.get(), 0, "(ii@ay)", &width, &height, &bytes);
  Variant owned_bytes(bytes);
  EXPECT_EQ(width, 32);
  EXPECT_EQ(height, 32);
  gsize size = 0;
  const auto* argb = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
  ASSERT_EQ(size, 4096u);
  const std::size_t centre = ((16 * 32) + 16) * 4;
  EXPECT_EQ(std::vector<int>(argb + centre, argb + centre + 4), (std::vector<int>{255, 66, 133, 244}));
  EXPECT_EQ(std::vector<int>(argb, argb + 4), (std::vector<int>{0, 0, 0, 0}));
}

TEST_F(StatusNotifierItem, ActivateIsALeftClickReleaseOtherActivationsOtherButtons) {
  auto icon = make_icon(tray_icon_image(), StatusMenu(false));
  ASSERT_TRUE(icon);
  const struct {
    const char* method;
    const char* event;
  } cases[] = {
      {"Activate", "click left released"},
      {"SecondaryActivate", "click middle released"},
      {"ContextMenu", "click right released"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(call_item(c.method, g_variant_new("(ii)", 10, 20), &error).print(), "()") << c.method << ": " << error;
    EXPECT_EQ(next_event(), c.event) << c.method;
  }
  // Scrolling, wrong arguments and unknown methods give no event; the next
  // event is the Activate after them.
  EXPECT_EQ(call_item("Scroll", g_variant_new("(is)", 3, "vertical")).print(), "()");
  std::string error;
  EXPECT_FALSE(call_item("Activate", g_variant_new("(s)", "x"), &error));
  EXPECT_NE(error.find("InvalidArgs"), std::string::npos) << error;
  EXPECT_FALSE(call_item("DoubleActivate", g_variant_new("(ii)", 0, 0), &error));
  EXPECT_NE(error.find("UnknownMethod"), std::string::npos) << error;
  call_item("Activate", g_variant_new("(ii)", 0, 0));
  EXPECT_EQ(next_event(), "click left released");
  EXPECT_EQ(describe(wait_status_bar_event_for(0ms)), "nothing");
}

// A loop that pumps only when the component wakes it still gets a click
// from the bus: the call itself wakes it, whenever it comes.
TEST_F(StatusNotifierItem, ACallWakesALoopThatPumpsOnlyWhenWoken) {
  auto icon = make_icon(tray_icon_image(), StatusMenu(false));
  ASSERT_TRUE(icon);
  const std::string name = item_name();
  ASSERT_FALSE(name.empty());
  std::mutex mutex;
  std::condition_variable woken;
  int wakes = 0;
  set_status_bar_waker([&] {
    {
      std::lock_guard lock(mutex);
      ++wakes;
    }
    woken.notify_all();
  });
  std::atomic<bool> returned{false};
  Variant reply;
  std::thread caller([&] {
    reply = client_->call(name, kItemPath, kItemInterface, "Activate", g_variant_new("(ii)", 1, 2));
    returned = true;
  });
  // One pump per wake-up: those of the icon's own start first, then the call's.
  std::optional<StatusBarEvent> event;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!event) {
    std::unique_lock lock(mutex);
    if (!woken.wait_until(lock, deadline, [&] { return wakes > 0; })) break;
    wakes = 0;
    lock.unlock();
    pump_status_bar_events();
    event = wait_status_bar_event_for(0ms);
  }
  set_status_bar_waker(nullptr);
  EXPECT_EQ(describe(event), "click left released");
  // Answered during that pump; pumped here only should it not have come.
  pump_until([&] { return returned.load(); }, 60s);
  caller.join();
  EXPECT_EQ(reply.print(), "()");
}

TEST_F(StatusNotifierItem, ExportsTheMenuAndReportsChosenItems) {
  StatusMenu menu(false);
  const StatusMenuItem open = StatusMenu::make_item(kOpenDashboardItem, true);
  const StatusMenuItem exit = StatusMenu::make_item(kExitItem, true);
  const StatusMenuItem later = StatusMenu::make_item("Not_now", false);
  menu.append(open);
  menu.append(exit);
  menu.append(later);
  auto icon = make_icon(tray_icon_image(), menu);
  ASSERT_TRUE(icon);

  const auto strings = [](std::initializer_list<const char*> names) {
    return g_variant_new_strv(std::vector<const char*>(names).data(), static_cast<gssize>(names.size()));
  };
  const auto ints = [](std::initializer_list<gint32> ids) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, std::vector<gint32>(ids).data(), ids.size(),
                                     sizeof(gint32));
  };
  const std::string open_entry = "(1, {'label': <'Open Dashboard'>, 'enabled': <true>, 'visible': <true>}, @av [])";
  const std::string exit_entry = "(2, {'label': <'Exit Zorvik'>, 'enabled': <true>, 'visible': <true>}, @av [])";
  const std::string later_entry = "(3, {'label': <'Not__now'>, 'enabled': <false>, 'visible': <true>}, @av [])";
  const struct {
    const char* method;
    GVariant* parameters;
    std::string reply;
  } cases[] = {
      {"GetLayout", g_variant_new("(ii@as)", 0, -1, strings({})),
       "(uint32 1, (0, {'children-display': <'submenu'>}, [<" + open_entry + ">, <" + exit_entry + ">, <" +
           later_entry + ">]))"},
      {"GetLayout", g_variant_new("(ii@as)", 0, 0, strings({})),
       "(uint32 1, (0, {'children-display': <'submenu'>}, @av []))"},
      {"GetLayout", g_variant_new("(ii@as)", 0, 1, strings({"label"})),
       "(uint32 1, (0, @a{sv} {}, [<(1, {'label': <'Open Dashboard'>}, @av [])>, <(2, {'label': <'Exit Zorvik'>}, "
       "@av [])>, <(3, {'label': <'Not__now'>}, @av [])>]))"},
      {"GetLayout", g_variant_new("(ii@as)", 2, -1, strings({})), "(uint32 1, " + exit_entry + ")"},
      {"GetGroupProperties", g_variant_new("(@ai@as)", ints({1, 3, 9}), strings({"label", "enabled"})),
       "([(1, {'label': <'Open Dashboard'>, 'enabled': <true>}), (3, {'label': <'Not__now'>, 'enabled': "
       "<false>})],)"},
      {"GetProperty", g_variant_new("(is)", 2, "label"), "(<'Exit Zorvik'>,)"},
      {"AboutToShow", g_variant_new("(i)", 0), "(false,)"},
      {"AboutToShowGroup", g_variant_new("(@ai)", ints({0, 1, 7})), "(@ai [], [7])"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(call_menu(c.method, c.parameters, &error).print(), c.reply) << c.method << ": " << error;
  }
  EXPECT_EQ(property(kMenuInterface, kMenuPath, "Version").print(), "(<uint32 3>,)");

  // Entries that do not exist are errors.
  for (GVariant* parameters : {g_variant_new("(ii@as)", 9, -1, strings({})), g_variant_new("(ii@as)", -1, -1, strings({}))}) {
    std::string error;
    EXPECT_FALSE(call_menu("GetLayout", parameters, &error));
    EXPECT_NE(error.find("InvalidArgs"), std::string::npos) << error;
  }
  std::string error;
  EXPECT_FALSE(call_menu("GetProperty", g_variant_new("(is)", 1, "icon-name"), &error));
  EXPECT_FALSE(call_menu("Event", g_variant_new("(isvu)", 9, "clicked", g_variant_new_int32(0), 0u), &error));
  EXPECT_NE(error.find("InvalidArgs"), std::string::npos) << error;

  // Only a click on an enabled item is a choice: hovering, opening the root
  // and clicking the disabled item give nothing before the exit item's click.
  for (auto [id, event] : {std::pair{1, "hovered"}, {0, "opened"}, {0, "clicked"}, {3, "clicked"}, {2, "clicked"}}) {
    EXPECT_EQ(call_menu("Event", g_variant_new("(isvu)", id, event, g_variant_new_int32(0), 0u)).print(), "()");
  }
  EXPECT_EQ(next_event(), "menu " + exit.id);
  EXPECT_EQ(describe(wait_status_bar_event_for(0ms)), "nothing");

  GVariantBuilder events;
  g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
  g_variant_builder_add(&events, "(isvu)", 42, "clicked", g_variant_new_int32(0), 0u);
  g_variant_builder_add(&events, "(isvu)", 1, "clicked", g_variant_new_int32(0), 0u);
  EXPECT_EQ(call_menu("EventGroup", g_variant_new("(a(isvu))", &events)).print(), "([42],)");
  EXPECT_EQ(next_event(), "menu " + open.id);
  EXPECT_EQ(describe(wait_status_bar_event_for(0ms)), "nothing");
}

TEST_F(StatusNotifierItem, RegistersWithTheWatcherWhenItAppearsAndAgainWhenItReturns) {
  auto icon = make_icon(tray_icon_image(), StatusMenu(false));
  ASSERT_TRUE(icon);
  const std::string name = item_name();
  ASSERT_TRUE(std::regex_match(name, std::regex(R"(org\.kde\.StatusNotifierItem-\d+-\d+)"))) << name;
  Variant owner = client_->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "GetNameOwner", g_variant_new("(s)", name.c_str()));
  ASSERT_TRUE(owner);
  const gchar* owner_text = nullptr;
  g_variant_get(owner.get(), "(&s)", &owner_text);
  const test::WatcherStandIn::Registration expected{owner_text, name};
  const auto registered = [&](const test::WatcherStandIn& watcher) {
    auto all = watcher.registrations();
    return all.size() == 1 && all[0].sender == expected.sender && all[0].service == expected.service;
  };

  for (int round = 0; round < 2; ++round) {
    // The tray's watcher starts after the item, then later once more.
    test::WatcherStandIn watcher(bus_.address());
    ASSERT_TRUE(watcher.owns_name());
    EXPECT_TRUE(pump_until([&] { return registered(watcher); }, 30s)) << "round " << round;
  }

  // An item made while a watcher runs registers at once.
  test::WatcherStandIn watcher(bus_.address());
  ASSERT_TRUE(watcher.owns_name());
  icon.reset();
  item_.clear();
  icon = make_icon(tray_icon_image(), StatusMenu(false));
  ASSERT_TRUE(icon);
  EXPECT_TRUE(pump_until([&] {
    auto all = watcher.registrations();
    return !all.empty() && all.back().service == item_name();
  }, 30s));
}

TEST_F(StatusNotifierItem, ReleasingTheIconTakesItOffTheBus) {
  auto icon = make_icon(tray_icon_image(), StatusMenu(false));
  ASSERT_TRUE(icon);
  ASSERT_EQ(item_names().size(), 1u);
  EXPECT_EQ(live_status_icons().size(), 1u);
  icon.reset();
  EXPECT_TRUE(live_status_icons().empty());
  // The bus takes the name away once it has seen the connection close,
  // which it may handle after a call of ours that came in meanwhile.
  EXPECT_TRUE(test::wait_until([&] { return item_names().empty(); }, 30s));
  pump_status_bar_events();
}

// A bus whose daemon is stopped takes the connection but answers nothing
// until it runs again: the icon is made at once, without waiting for it,
// and comes onto the bus, working, once the daemon answers.
TEST_F(StatusNotifierItem, AnIconMadeWhileTheBusIsStoppedComesOnceItAnswers) {
  ASSERT_EQ(::kill(bus_.pid(), SIGSTOP), 0);
  // The daemon runs again when told, or after 10 s should making the icon
  // wait for it: so the test ends, and the hold is measured, either way.
  std::mutex mutex;
  std::condition_variable told;
  bool go_on = false;
  std::atomic<bool> continued_by_limit{false};
  std::thread resume([&] {
    std::unique_lock lock(mutex);
    if (!told.wait_for(lock, 10s, [&] { return go_on; })) continued_by_limit = true;
    ::kill(bus_.pid(), SIGCONT);
  });
  const auto go = [&] {
    {
      std::lock_guard lock(mutex);
      go_on = true;
    }
    told.notify_all();
    resume.join();
  };
  const auto start = std::chrono::steady_clock::now();
  auto icon = create_status_icon(tray_icon_image(), kTrayTooltip, StatusMenu(false));
  const auto held = std::chrono::steady_clock::now() - start;
  const bool made_while_stopped = !continued_by_limit;
  // Pumped while the daemon is stopped: the set-up waits for it.
  pump_until([] { return false; }, 200ms);
  go();
  ASSERT_TRUE(icon) << icon.error().message;
  EXPECT_TRUE(made_while_stopped) << "making the icon waited for the stopped bus";
  EXPECT_LT(held, test::kIconSetUpBound)
      << "making the icon held its caller for " << test::whole_milliseconds(held) << " ms";
  ASSERT_TRUE(new_item_on_bus({})) << "the icon never came onto the bus";
  EXPECT_EQ(property(kItemInterface, kItemPath, "Title").print(), "(<'Zorvik Control Center'>,)");
  call_item("Activate", g_variant_new("(ii)", 0, 0));
  EXPECT_EQ(next_event(), "click left released");
}

// Making the icon holds its caller (the window's loop, before its first
// frame) only while it reaches the bus's socket, at most the 2 s connect
// limit: never for the answer of a bus that takes the connection and says
// nothing or closes it, and a socket that cannot be reached is given up.
TEST_F(StatusNotifierItem, MakingTheIconHoldsItsCallerNoLongerThanTheConnectLimit) {
  test::SilentBus silent(dir_.path() / "silent-bus");
  test::SilentBus refusing(dir_.path() / "refusing-bus", /*close_at_once=*/true);
  test::UnreachableBus unreachable;
  const struct {
    const char* bus;
    std::string address;
    bool made;
  } cases[] = {
      {"silent", silent.address(), true},
      {"refusing", refusing.address(), true},
      {"unreachable", unreachable.address(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bus);
    ASSERT_FALSE(c.address.empty()) << "no such bus";
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", c.address);
    const auto start = std::chrono::steady_clock::now();
    auto icon = create_status_icon(tray_icon_image(), kTrayTooltip, StatusMenu(false));
    const auto held = std::chrono::steady_clock::now() - start;
    EXPECT_LT(held, test::kIconSetUpBound)
      << "making the icon held its caller for " << test::whole_milliseconds(held) << " ms";
    if (c.made) {
      ASSERT_TRUE(icon) << icon.error().message;
    } else {
      ASSERT_FALSE(icon);
      // Given up at the limit, not refused: the connect is cancelled then,
      // and may or may not come back before the item stops waiting for it.
      const std::string& message = icon.error().message;
      EXPECT_TRUE(message.find("in time") != std::string::npos || message.find("cancelled") != std::string::npos)
          << message;
    }
  }
  pump_status_bar_events();
}

// Released in any state of its set-up, the icon leaves nothing behind: a
// handshake under way is cancelled (the silent bus sees its connection
// closed), one that failed or has only just begun is let go. The sanitizers
// watch for memory used after release or never freed.
TEST_F(StatusNotifierItem, ReleasedInAnyStateOfItsSetUpTheIconLeavesNothingBehind) {
  test::SilentBus silent(dir_.path() / "silent-bus");
  test::SilentBus refusing(dir_.path() / "refusing-bus", /*close_at_once=*/true);
  ASSERT_FALSE(silent.address().empty());
  ASSERT_FALSE(refusing.address().empty());
  const struct {
    const char* state;
    std::string address;
    const test::SilentBus* listener;
  } cases[] = {
      {"handshake under way", silent.address(), &silent},
      {"handshake refused", refusing.address(), &refusing},
      {"just begun on a live bus", bus_.address(), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", c.address);
    auto icon = create_status_icon(tray_icon_image(), kTrayTooltip, StatusMenu(false));
    ASSERT_TRUE(icon) << icon.error().message;
    if (c.listener) {
      ASSERT_TRUE(c.listener->wait_for_connections(1, 30s));
      // Time for a refusal to be seen; the silent bus answers nothing meanwhile.
      pump_until([] { return false; }, 200ms);
    }
    EXPECT_EQ(live_status_icons().size(), 1u);
    icon->reset();
    EXPECT_TRUE(live_status_icons().empty());
    if (c.listener) EXPECT_TRUE(c.listener->wait_until_all_closed(30s)) << "the connection was left open";
  }
  // Nothing of the live bus's icon stays there.
  EXPECT_TRUE(test::wait_until([&] { return item_names().empty(); }, 30s));
  pump_status_bar_events();
}

}  // namespace
}  // namespace zorvik
