// The USB device watcher and connect loop against the Python usbmuxd, with
// the test playing the companion app behind it.
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "support/plist_bytes.hpp"
#include "support/reserved_port.hpp"
#include "usb_test_support.hpp"
#include "zorvik/core/property_list.hpp"
#include "zorvik/server/usb_watcher.hpp"

namespace zorvik::testing {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using usbtest::FakeUsbmuxd;
using usbtest::read_app_message;

const std::string kInfo = "info zorvik_server::server: ";
const std::string kDebug = "debug zorvik_server::server: ";
const std::string kConnected = kInfo + "[+] Connected to Apple usbmuxd service (127.0.0.1:27015)";

std::string id_text(const std::string& pattern, std::uint32_t id) {
  std::string text = pattern;
  return text.replace(text.find("{}"), 2, std::to_string(id));
}

json usb_entry(std::uint32_t id) { return {{"DeviceID", id}, {"Properties", {{"ConnectionType", "USB"}}}}; }

class UsbWatcher : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon_.running()); }

  void start_watcher() {
    asio::co_spawn(s_.server.io_context(), watch_usb_devices(s_.state(), UsbmuxEndpoint{"", daemon_.port()}),
                   asio::detached);
  }

  // Takes every request the daemon has reported so far into the counts.
  void tally() {
    for (auto& e : daemon_.take_all("request")) {
      if (e["type"] == "Connect") seen_connects_[e["value"]["DeviceID"].get<std::uint32_t>()]++;
      if (e["type"] == "ListDevices") ++seen_lists_;
    }
  }
  std::size_t connect_attempts(std::uint32_t id) {
    tally();
    return seen_connects_[id];
  }
  // Waits for `count` more device lists asked for, the initial one or rescans.
  // The watcher asks for the next rescan only once the one before is done, and
  // two rescans lie 3 s apart: more than a connect loop's 1.5 s pause, and
  // counted by the watcher's own timer, which runs on the same threads as the
  // loops however loaded the machine is.
  bool wait_for_lists(std::size_t count) {
    tally();
    const std::size_t until = seen_lists_ + count;
    return wait_until([&] {
      tally();
      return seen_lists_ >= until;
    }, 30000ms);
  }

  LogLines log_;
  UsbServer s_;
  FakeUsbmuxd daemon_;
  std::map<std::uint32_t, std::size_t> seen_connects_;
  std::size_t seen_lists_ = 0;
};

TEST_F(UsbWatcher, ServesADeviceFoundAtStartOnceOnly) {
  usbtest::Listener app;
  ASSERT_TRUE(daemon_.command({{"cmd", "devices"}, {"list", json::array({usb_entry(5)})}}));
  ASSERT_TRUE(daemon_.command({{"cmd", "app"}, {"id", 5}, {"port", app.port()}}));
  start_watcher();
  auto peer = app.accept();
  ASSERT_TRUE(peer.valid()) << log_.all();
  ASSERT_TRUE(read_app_message(peer, "init"));
  EXPECT_EQ(log_.count(kConnected), 1u);
  EXPECT_EQ(log_.count(id_text(kInfo + "[+] Existing Apple iOS device detected via USB (DeviceID: {})", 5)), 1u);
  EXPECT_TRUE(log_.wait_for(kInfo + "[\xE2\x9A\xA1] Established Direct USB Tunnel to iPad (DeviceID: 5) on port 8766!"));
  auto events = s_.ui_events_until(is<UiEvent::UsbAttached>);
  EXPECT_TRUE(has_event<UiEvent::UsbAttached>(events, [](auto& a) { return a.device_id == 5; }));

  // The daemon's own Attached for it, and the rescans, serve it no second time.
  ASSERT_TRUE(daemon_.command({{"cmd", "attach"}, {"id", 5}}));
  EXPECT_TRUE(log_.wait_for(
      id_text(kDebug + "[i] Apple iOS device (DeviceID: {}) already tracked. Skipping duplicate attach.", 5)));
  ASSERT_TRUE(wait_for_lists(2)) << "two rescans: the first is done when the second asks";
  EXPECT_FALSE(app.accept(0ms).valid());
  EXPECT_EQ(connect_attempts(5), 1u);
}

TEST_F(UsbWatcher, AttachEventsPassTheConnectionTypeFilter) {
  usbtest::Listener app;
  ASSERT_TRUE(daemon_.command({{"cmd", "app"}, {"id", 7}, {"port", app.port()}}));
  start_watcher();
  ASSERT_TRUE(log_.wait_for(kConnected));
  ASSERT_TRUE(daemon_.wait_request("Listen"));
  ASSERT_TRUE(daemon_.wait_request("ListDevices"));
  ASSERT_TRUE(daemon_.command(
      {{"cmd", "attach"}, {"id", 7}, {"properties", {{"ConnectionType", "Network"}, {"DeviceID", 7}}}}));
  ASSERT_TRUE(daemon_.command({{"cmd", "event"}, {"value", {{"MessageType", "Attached"}}}}));  // no id
  ASSERT_TRUE(daemon_.command({{"cmd", "event"}, {"value", json::array({1})}}));
  // A detach for a device never served is still told; the watcher takes the
  // events in order, so once it is told the three above have been handled.
  ASSERT_TRUE(daemon_.command({{"cmd", "detach"}, {"id", 99}}));
  EXPECT_TRUE(log_.wait_for(kInfo + "[-] Apple device detached from USB (DeviceID: 99)", 20000ms));
  EXPECT_EQ(log_.count(kInfo + "[+] Apple iOS device attached via USB (DeviceID: 7)"), 0u) << log_.all();
  EXPECT_FALSE(app.accept(0ms).valid());

  ASSERT_TRUE(daemon_.command({{"cmd", "attach"}, {"id", 7}, {"properties", {{"ConnectionType", "USB"}}}}));
  auto peer = app.accept(20000ms);
  ASSERT_TRUE(peer.valid()) << log_.all();
  EXPECT_EQ(log_.count(kInfo + "[+] Apple iOS device attached via USB (DeviceID: 7)"), 1u);
  auto events = s_.ui_events_until([](const UiEvent& e) {
    auto* d = std::get_if<UiEvent::UsbDetached>(&e.value);
    return d && d->device_id == 99;
  });
  EXPECT_TRUE(has_event<UiEvent::UsbDetached>(events, [](auto& d) { return d.device_id == 99; }));
}

TEST_F(UsbWatcher, RetriesUntilTheAppOpens) {
  ASSERT_TRUE(daemon_.command({{"cmd", "devices"}, {"list", json::array({usb_entry(8)})}}));
  start_watcher();
  const std::string waiting = kDebug + "[i] iPad (DeviceID: 8) waiting for app to open on port 8766...";
  ASSERT_TRUE(wait_until([&] { return log_.count(waiting) >= 2; }, 20000ms)) << log_.all();
  // The two attempts lie a 1.5 s pause apart (here as the product logged them).
  EXPECT_GE(*log_.time_of(waiting, 2) - *log_.time_of(waiting, 1), 1500ms);
  usbtest::Listener app;
  ASSERT_TRUE(daemon_.command({{"cmd", "app"}, {"id", 8}, {"port", app.port()}}));
  auto peer = app.accept(20000ms);
  ASSERT_TRUE(peer.valid()) << log_.all();
  EXPECT_TRUE(read_app_message(peer, "init"));
}

TEST_F(UsbWatcher, TwoCode6RefusalsInARowEndTheLoopUntilARescan) {
  ASSERT_TRUE(daemon_.command({{"cmd", "devices"}, {"list", json::array({usb_entry(12)})}}));
  ASSERT_TRUE(daemon_.command({{"cmd", "connect_codes"}, {"id", 12}, {"codes", {6, 3, 6, 6, 3}}}));
  start_watcher();
  const std::string ending =
      kInfo + "[-] Apple iOS device (DeviceID: 12) disconnected (usbmuxd error). Ending connection loop.";
  ASSERT_TRUE(log_.wait_for(ending, 30000ms)) << log_.all();
  // 6, 3, 6 did not end it; 6, 6 did, and nothing was tried after that. The
  // daemon lists it no more meanwhile, so no rescan serves it again: only a
  // loop that went on could ask for it within the two rescans to come.
  ASSERT_TRUE(daemon_.command({{"cmd", "devices"}, {"list", json::array()}}));
  ASSERT_TRUE(wait_for_lists(2));
  EXPECT_EQ(connect_attempts(12), 4u);
  // No longer tracked: the next rescan that lists it serves it as a newly found device.
  ASSERT_TRUE(daemon_.command({{"cmd", "devices"}, {"list", json::array({usb_entry(12)})}}));
  EXPECT_TRUE(log_.wait_for(kInfo + "[+] Periodic scan detected Apple iOS device (DeviceID: 12)", 30000ms))
      << log_.all();
}

TEST_F(UsbWatcher, DetachEndsTheSessionAndTheLoop) {
  usbtest::Listener app;
  ASSERT_TRUE(daemon_.command({{"cmd", "devices"}, {"list", json::array({usb_entry(14)})}}));
  ASSERT_TRUE(daemon_.command({{"cmd", "app"}, {"id", 14}, {"port", app.port()}}));
  start_watcher();
  auto peer = app.accept();
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(read_app_message(peer, "init"));
  ASSERT_TRUE(daemon_.command({{"cmd", "devices"}, {"list", json::array()}}));
  ASSERT_TRUE(daemon_.command({{"cmd", "detach"}, {"id", 14}}));
  EXPECT_TRUE(peer.closed_by_peer());
  EXPECT_TRUE(log_.wait_for(kInfo + "[-] Apple device detached from USB (DeviceID: 14)"));
  EXPECT_TRUE(log_.wait_for(kInfo + "[i] Direct USB Tunnel to iPad (DeviceID: 14) ended. Retrying when app is foregrounded..."));
  EXPECT_NE(log_.all().find(kInfo + "USBMux session cancelled by Detach for client "), std::string::npos);
  ASSERT_TRUE(wait_for_lists(2));
  EXPECT_EQ(connect_attempts(14), 1u);  // no attempt after the detach
  EXPECT_EQ(s_.connections(), 0u);
}

TEST_F(UsbWatcher, RescanForgetsADeviceNoLongerListed) {
  usbtest::Listener app;
  ASSERT_TRUE(daemon_.command({{"cmd", "app"}, {"id", 15}, {"port", app.port()}}));
  start_watcher();
  ASSERT_TRUE(daemon_.wait_request("ListDevices"));
  // Listed without any event: found by the rescan.
  ASSERT_TRUE(daemon_.command({{"cmd", "devices"}, {"list", json::array({usb_entry(15)})}}));
  auto peer = app.accept(20000ms);
  ASSERT_TRUE(peer.valid()) << log_.all();
  EXPECT_EQ(log_.count(kInfo + "[+] Periodic scan detected Apple iOS device (DeviceID: 15)"), 1u);
  ASSERT_TRUE(daemon_.command({{"cmd", "devices"}, {"list", json::array()}}));
  EXPECT_TRUE(peer.closed_by_peer(20000ms));
  EXPECT_EQ(log_.count(kInfo + "[-] Apple device (DeviceID: 15) no longer in device list. Terminating session."), 1u);
  auto events = s_.ui_events_until(is<UiEvent::UsbDetached>);
  EXPECT_TRUE(has_event<UiEvent::UsbDetached>(events, [](auto& d) { return d.device_id == 15; }));
}

TEST_F(UsbWatcher, ReconnectsWhenTheListenConnectionFailsOrIsDamaged) {
  // The first Listen gets a header with an impossible length.
  ASSERT_TRUE(daemon_.command({{"cmd", "raw_reply"}, {"for", "Listen"}, {"hex", "05000000010000000800000001000000"}}));
  start_watcher();
  EXPECT_TRUE(log_.wait_for(kDebug + "usbmuxd connection closed: Invalid packet length")) << log_.all();
  ASSERT_TRUE(wait_until([&] { return log_.count(kConnected) == 2; }));
  ASSERT_TRUE(daemon_.wait_request("Listen"));
  ASSERT_TRUE(daemon_.wait_request("Listen"));  // the second one is being listened to
  ASSERT_TRUE(daemon_.command({{"cmd", "close_listeners"}}));
  const std::string closed = kDebug + "usbmuxd connection closed: early eof";
  EXPECT_TRUE(log_.wait_for(closed, 20000ms)) << log_.all();
  ASSERT_TRUE(wait_until([&] { return log_.count(kConnected) == 3; }, 20000ms)) << log_.all();
  // At once, not after the 5 s that follow a failed connect (as the product logged it).
  EXPECT_LT(*log_.time_of(kConnected, 3) - *log_.time_of(closed), 4000ms);
}

// Lists nested 200,000 levels deep (a few MB, inside the packet limit) as the
// device list and as events, and events the parser would expand to
// gigabytes: each is an error that names the reason, the Listen connection
// is made again, and devices are still served.
TEST_F(UsbWatcher, DeeplyNestedOrExpandingListsAreErrorsAndTheWatcherGoesOn) {
  const std::string deep_xml = usbtest::deep_xml_plist(200000);
  const std::string deep_binary = usbtest::deep_binary_plist(200000);
  // The first two device lists: the initial one, then a rescan's or a reconnection's.
  for (const auto* payload : {&deep_xml, &deep_binary}) {
    const std::string hex = usbtest::usbmux_packet_hex(*payload);
    ASSERT_TRUE(daemon_.command({{"cmd", "raw_reply"}, {"for", "ListDevices"}, {"hex", hex}, {"then", "close"}}));
  }
  usbtest::Listener app;
  ASSERT_TRUE(daemon_.command({{"cmd", "app"}, {"id", 16}, {"port", app.port()}}));
  start_watcher();
  ASSERT_TRUE(log_.wait_for(kConnected)) << log_.all();
  ASSERT_TRUE(daemon_.wait_request("Listen"));

  // Lists whose one string the parser would copy out for each of 10,000 or
  // 2,500,000 references, to about 1 GB and to terabytes.
  const std::string small_bomb = usbtest::shared_string_plist(10000, 100000);
  const std::string large_bomb = usbtest::shared_string_plist(2500000, 2500000);
  const std::string too_large =
      "binary property list: expands beyond " + std::to_string(kPropertyListMaxValueBytes) + " bytes";
  const std::vector<std::pair<const std::string*, std::string>> events = {
      {&deep_xml, "XML property list: nested deeper than 64 levels"},
      {&deep_binary, "binary property list: nested deeper than 64 levels"},
      {&small_bomb, too_large},
      {&large_bomb, too_large},
  };
  for (const auto& [payload, reason] : events) {
    const std::size_t connections = log_.count(kConnected);
    ASSERT_TRUE(daemon_.command({{"cmd", "raw_event"}, {"hex", usbtest::usbmux_packet_hex(*payload, 0)}}));
    EXPECT_TRUE(log_.wait_for(kDebug + "usbmuxd connection closed: " + reason)) << log_.all();
    ASSERT_TRUE(wait_until([&] { return log_.count(kConnected) == connections + 1; })) << log_.all();
    ASSERT_TRUE(daemon_.wait_request("Listen"));
  }

  // Both deep device lists were asked for (and refused without a word) by now or soon.
  ASSERT_TRUE(daemon_.wait_request("ListDevices"));
  ASSERT_TRUE(daemon_.wait_request("ListDevices"));
  ASSERT_TRUE(daemon_.command({{"cmd", "devices"}, {"list", json::array({usb_entry(16)})}}));
  ASSERT_TRUE(daemon_.command({{"cmd", "attach"}, {"id", 16}}));
  auto peer = app.accept(30s);
  ASSERT_TRUE(peer.valid()) << log_.all();
  EXPECT_TRUE(read_app_message(peer, "init"));
}

TEST(UsbWatcherStart, FindsTheDaemonWhenItStartsLater) {
  LogLines log;
  UsbServer s;
  // Held on every address: the test usbmuxd, bound to 127.0.0.1, takes it over.
  test::ReservedPort held(INADDR_ANY);
  const std::uint16_t port = held.port();
  asio::co_spawn(s.server.io_context(), watch_usb_devices(s.state(), UsbmuxEndpoint{"", port}), asio::detached);
  // An absent daemon is not worth a line. (Nothing marks the refused
  // attempts, so this looks at whatever half a second shows.)
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(log.lines().empty()) << log.all();
  FakeUsbmuxd daemon(port);
  ASSERT_TRUE(daemon.running());
  // Within the 5 s between attempts, with room for a loaded machine.
  EXPECT_TRUE(log.wait_for(kConnected, 20000ms)) << log.all();
}

// An io_context run by one thread of its own until this is dropped.
class ContextThread {
 public:
  explicit ContextThread(asio::io_context& io) : io_(io), thread_([this] { io_.run(); }) {}
  ~ContextThread() {
    io_.stop();
    thread_.join();
  }

 private:
  asio::io_context& io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
};

// Holds the one thread of an io_context in a handler until this is dropped,
// as a packet that takes long to parse holds it.
class HeldThread {
 public:
  explicit HeldThread(asio::io_context& io) {
    asio::post(io, [held = held_, release = release_->get_future().share()] {
      held->set_value();
      release.wait();
    });
  }
  ~HeldThread() { release_->set_value(); }
  bool held() { return held_future_.wait_for(30s) == std::future_status::ready; }

 private:
  std::shared_ptr<std::promise<void>> held_ = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::promise<void>> release_ = std::make_shared<std::promise<void>>();
  std::future<void> held_future_ = held_->get_future();
};

// Sessions go to the executors given for them: a tunnel is served while the
// watcher's one thread is held, a detach the watcher reads still ends the
// session there and the loop on the watcher's side, and both io_contexts are
// torn down as the program tears them down: the session's first, with a
// session still running, then the watcher's.
TEST(UsbWatcherSessions, RunWhereTheyAreToldWhileTheWatcherIsHeld) {
  // Outlives the server's: a session there holds a strand of it.
  asio::io_context watcher_io(1);
  LogLines log;
  // The daemon and the app outlive the server, so that its io_context is
  // destroyed with the last session still running.
  FakeUsbmuxd daemon;
  usbtest::Listener app;
  usbtest::Peer peer;
  UsbServer s;
  ASSERT_TRUE(daemon.running());
  ASSERT_TRUE(daemon.command({{"cmd", "devices"}, {"list", json::array({usb_entry(17)})}}));
  ASSERT_TRUE(daemon.command({{"cmd", "app"}, {"id", 17}, {"port", app.port()}}));
  const ConnectionExecutors sessions({s.server.io_context().get_executor()});
  asio::co_spawn(watcher_io, watch_usb_devices(s.state(), UsbmuxEndpoint{"", daemon.port()}, sessions),
                 asio::detached);
  // Stopped first, the others' threads later: as the program stops them.
  ContextThread watcher_thread(watcher_io);
  peer = app.accept();
  ASSERT_TRUE(peer.valid()) << log.all();
  ASSERT_TRUE(read_app_message(peer, "init"));
  {
    HeldThread hold(watcher_io);
    ASSERT_TRUE(hold.held());
    ASSERT_TRUE(peer.send(json_frame({{"type", "ping"}, {"time", 5}})));
    const auto pong = read_app_message(peer, "pong");
    ASSERT_TRUE(pong) << "no answer while the watcher's thread was held";
    EXPECT_EQ((*pong)["time"], 5);
  }
  ASSERT_TRUE(daemon.command({{"cmd", "devices"}, {"list", json::array()}}));
  ASSERT_TRUE(daemon.command({{"cmd", "detach"}, {"id", 17}}));
  EXPECT_TRUE(peer.closed_by_peer());
  EXPECT_TRUE(log.wait_for(kInfo + "[i] Direct USB Tunnel to iPad (DeviceID: 17) ended. Retrying when app is foregrounded..."))
      << log.all();
  EXPECT_TRUE(wait_until([&] { return s.connections() == 0; }));

  ASSERT_TRUE(daemon.command({{"cmd", "devices"}, {"list", json::array({usb_entry(17)})}}));
  ASSERT_TRUE(daemon.command({{"cmd", "attach"}, {"id", 17}}));
  peer = app.accept();
  ASSERT_TRUE(peer.valid()) << log.all();
  ASSERT_TRUE(read_app_message(peer, "init"));
}

// A device detached and attached again quickly gets a new entry before its
// old connect loop has ended; the old task must leave that entry alone.
TEST(UsbDeviceTask, LeavesAnEntryThatIsNoLongerItsOwn) {
  UsbServer s;
  FakeUsbmuxd daemon;
  ASSERT_TRUE(daemon.running());
  auto tracked = std::make_shared<TrackedDevices>();
  auto [old_sender, old_receiver] = make_cancel_signal();
  tracked->devices.emplace(21, std::move(old_sender));

  auto finished = std::make_shared<std::promise<void>>();
  auto done = finished->get_future();
  asio::co_spawn(asio::make_strand(s.server.io_context()),
                 usb_device_task(s.state(), tracked, 21, old_receiver, UsbmuxEndpoint{"", daemon.port()}),
                 [finished](std::exception_ptr) { finished->set_value(); });
  ASSERT_TRUE(daemon.wait_event([](const json& e) { return e.value("event", "") == "connect_refused"; }));

  // Detach and attach again: the old entry goes (its loop is cancelled), a new one comes.
  auto [new_sender, new_receiver] = make_cancel_signal();
  {
    std::lock_guard lock(tracked->mutex);
    tracked->devices.erase(21);
    tracked->devices.emplace(21, std::move(new_sender));
  }
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  std::lock_guard lock(tracked->mutex);
  EXPECT_EQ(tracked->devices.count(21), 1u);
  EXPECT_FALSE(new_receiver.fired());
}

TEST(UsbDeviceTask, RemovesItsOwnEntryWhenItsLoopEnds) {
  UsbServer s;
  FakeUsbmuxd daemon;
  ASSERT_TRUE(daemon.running());
  ASSERT_TRUE(daemon.command({{"cmd", "connect_codes"}, {"id", 22}, {"codes", {6}}}));
  auto tracked = std::make_shared<TrackedDevices>();
  auto [sender, receiver] = make_cancel_signal();
  tracked->devices.emplace(22, std::move(sender));
  auto finished = std::make_shared<std::promise<void>>();
  auto done = finished->get_future();
  asio::co_spawn(asio::make_strand(s.server.io_context()),
                 usb_device_task(s.state(), tracked, 22, receiver, UsbmuxEndpoint{"", daemon.port()}),
                 [finished](std::exception_ptr) { finished->set_value(); });
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  std::lock_guard lock(tracked->mutex);
  EXPECT_EQ(tracked->devices.count(22), 0u);
  EXPECT_TRUE(receiver.fired());
}

}  // namespace
}  // namespace zorvik::testing
