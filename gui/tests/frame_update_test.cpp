/*
 * Tests the control center's per-frame logic without a window. Events are sent into a relay queue
 * and applied with drain_relay, while the stale-pen rule and close handling are called directly.
 * One test runs whole frames through update in an in-memory toolkit context. Checks read the app's
 * public fields, the viewport commands queued on the GuiContext and its repaint deadline. The
 * tests call begin_frame before a step so they can see what that step requested.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "imgui_frame.hpp"
#include "zorvik/core/mock_injector.hpp"
#include "zorvik/gui/control_center_app.hpp"

namespace zorvik {
namespace {

using namespace std::chrono_literals;
using Kind = ViewportCommand::Kind;

// Wires an app to a fresh relay queue, a mock injector and port 8765. The constructor then points
// the app at the harness's own GuiContext, so commands and repaint requests can be inspected.
struct Harness {
  UiEventQueue relay = make_ui_event_queue();
  std::shared_ptr<GuiContext> gui = std::make_shared<GuiContext>();
  // relay.receiver is moved out here, so only relay.sender stays usable; members initialise in
  // declaration order, which builds relay first.
  ControlCenterApp app{std::move(relay.receiver), std::make_shared<MockInjector>(), 8765};

  Harness() { app.gui = gui; }
  template <class E>
  void send(E e) { relay.sender.send(UiEvent{std::move(e)}); }
  // True only for a repaint asked for now: a deadline still in the future, such as a delayed
  // recheck, does not count.
  bool repaint_requested_now() const {
    auto at = gui->repaint_deadline();
    return at && *at <= std::chrono::steady_clock::now();
  }
};

TEST(FrameUpdate, EachRelayedEventHasItsEffect) {
  Harness h;
  h.send(UiEvent::ClientConnected{"iPad", "\xE2\x9A\xA1 Direct USB Cable", true});
  // One drain applies every queued event, and a client connection asks for an immediate repaint.
  drain_relay(h.app, *h.gui);
  EXPECT_TRUE(h.app.connected);
  EXPECT_TRUE(h.app.is_usb);
  EXPECT_EQ(h.app.client_device, "iPad");
  EXPECT_EQ(h.app.client_label, "\xE2\x9A\xA1 Direct USB Cable");
  EXPECT_TRUE(h.repaint_requested_now());

  // Starts a new frame so the repaint check below sees only what the next events request.
  h.gui->begin_frame(false);
  h.send(UiEvent::Stats{LatencyStats{1.5, 1.0, 2.0, 0.25, 120.0, 35.0}});
  h.send(UiEvent::MonitorSelected{1});
  drain_relay(h.app, *h.gui);
  EXPECT_DOUBLE_EQ(h.app.stats.rtt_mean_ms, 1.5);
  EXPECT_DOUBLE_EQ(h.app.stats.inject_mean_us, 35.0);
  EXPECT_FALSE(h.gui->repaint_deadline()) << "statistics and monitor changes ask for no repaint";

  h.send(UiEvent::PenActivity{"move", 0.6f, 12, -7});
  drain_relay(h.app, *h.gui);
  EXPECT_EQ(h.app.pen_action, "move");
  EXPECT_FLOAT_EQ(h.app.pen_pressure, 0.6f);
  EXPECT_EQ(h.app.tilt_x, 12);
  EXPECT_EQ(h.app.tilt_y, -7);
  EXPECT_TRUE(h.app.last_pen_activity);

  h.send(UiEvent::NoClient{});
  drain_relay(h.app, *h.gui);
  EXPECT_FALSE(h.app.connected);
  EXPECT_FALSE(h.app.is_usb);
  // Disconnecting resets the pen readout to zero pressure and "hover" and clears the last activity
  // time, but keeps the device and label texts.
  EXPECT_EQ(h.app.pen_pressure, 0.0f);
  EXPECT_EQ(h.app.pen_action, "hover");
  EXPECT_FALSE(h.app.last_pen_activity);
  EXPECT_EQ(h.app.client_device, "iPad") << "the last client's texts stay";
}

TEST(FrameUpdate, LiftedActionsShowNoPressure) {
  // Each lifted action drops a 0.7 pressure reading to zero while keeping the action word.
  for (const char* action : {"up", "leave", "hover"}) {
    Harness h;
    h.send(UiEvent::PenActivity{action, 0.7f, 0, 0});
    drain_relay(h.app, *h.gui);
    EXPECT_EQ(h.app.pen_pressure, 0.0f) << action;
    EXPECT_EQ(h.app.pen_action, action);
  }
}

TEST(FrameUpdate, EventsBetweenFramesApplyInOrderAndTheLaterWins) {
  Harness h;
  h.send(UiEvent::PenActivity{"down", 0.2f, 1, 1});
  h.send(UiEvent::PenActivity{"move", 0.9f, 3, 4});
  // Device 7 is attached when device 9 is detached, so the attachment stays.
  h.send(UiEvent::UsbAttached{7});
  h.send(UiEvent::UsbDetached{9});
  drain_relay(h.app, *h.gui);
  EXPECT_EQ(h.app.pen_action, "move");
  EXPECT_FLOAT_EQ(h.app.pen_pressure, 0.9f);
  EXPECT_EQ(h.app.usb_device, 7u) << "another device's detach changes nothing";
  h.gui->begin_frame(false);
  h.send(UiEvent::UsbDetached{9});
  drain_relay(h.app, *h.gui);
  EXPECT_TRUE(h.repaint_requested_now()) << "a detach asks for a repaint either way";
  h.send(UiEvent::UsbDetached{7});
  drain_relay(h.app, *h.gui);
  // Only a detach of the attached device clears it.
  EXPECT_FALSE(h.app.usb_device);
}

TEST(FrameUpdate, ADisconnectedRelayIsAnEmptyOne) {
  Harness h;
  h.send(UiEvent::UsbAttached{3});
  { UiEventSender gone = std::move(h.relay.sender); }
  // With the sender gone the queue reads as empty: neither drain disturbs the attachment applied
  // from the event queued before.
  drain_relay(h.app, *h.gui);
  drain_relay(h.app, *h.gui);
  EXPECT_EQ(h.app.usb_device, 3u);
}

TEST(FrameUpdate, ShowWindowRestoresShowsAndFocuses) {
  Harness h;
  h.send(UiEvent::ShowWindow{});
  drain_relay(h.app, *h.gui);
  EXPECT_EQ(h.gui->take_commands(), (std::vector<ViewportCommand>{ViewportCommand::minimized(false),
                                                                   ViewportCommand::visible(true),
                                                                   ViewportCommand::focus()}));
  EXPECT_TRUE(h.repaint_requested_now());
}

TEST(FrameUpdate, StalePenFallsToZeroFrom180Milliseconds) {
  Harness h;
  const auto t0 = std::chrono::steady_clock::now();
  h.app.pen_action = "down";
  h.app.pen_pressure = 0.5f;
  h.app.last_pen_activity = t0;

  const auto before = std::chrono::steady_clock::now();
  // At 179.999 ms after the last activity the pen is still fresh. Nothing changes, but a repaint
  // is scheduled 40 ms later to check again.
  apply_stale_pen_rule(h.app, *h.gui, t0 + 179ms + 999us);
  const auto after = std::chrono::steady_clock::now();
  EXPECT_FLOAT_EQ(h.app.pen_pressure, 0.5f);
  EXPECT_EQ(h.app.pen_action, "down");
  auto recheck = h.gui->repaint_deadline();
  ASSERT_TRUE(recheck);
  // A recheck 40 ms after the call, not at once: bracketed by the clock
  // readings around the call, however long it took.
  EXPECT_GE(*recheck, before + 40ms);
  EXPECT_LE(*recheck, after + 40ms);

  // A reading before the last activity gives a negative age, which is never stale.
  apply_stale_pen_rule(h.app, *h.gui, t0 - 5ms);
  EXPECT_FLOAT_EQ(h.app.pen_pressure, 0.5f) << "an earlier clock reading is never stale";

  // At exactly 180 ms the pen is stale. Pressure falls to 0, "down" becomes "up" and a repaint is
  // asked for at once, while the activity time is left as it was.
  apply_stale_pen_rule(h.app, *h.gui, t0 + 180ms);
  EXPECT_EQ(h.app.pen_pressure, 0.0f);
  EXPECT_EQ(h.app.pen_action, "up");
  EXPECT_TRUE(h.repaint_requested_now());
  EXPECT_EQ(h.app.last_pen_activity, t0);
}

TEST(FrameUpdate, StalePenKeepsOtherWords) {
  Harness h;
  const auto t0 = std::chrono::steady_clock::now();
  h.app.pen_action = "press";
  h.app.pen_pressure = 0.3f;
  h.app.last_pen_activity = t0;
  // A stale "press" loses its pressure but keeps its word, unlike "down" above.
  apply_stale_pen_rule(h.app, *h.gui, t0 + 500ms);
  EXPECT_EQ(h.app.pen_pressure, 0.0f);
  EXPECT_EQ(h.app.pen_action, "press");
}

TEST(FrameUpdate, CloseButtonHidesUnlessShuttingDown) {
  {
    Harness h;
    // Without a shutdown the close is cancelled and the window is only hidden.
    h.gui->begin_frame(/*close_requested=*/true);
    handle_close(h.app, *h.gui);
    EXPECT_EQ(h.gui->take_commands(),
              (std::vector<ViewportCommand>{ViewportCommand::cancel_close(), ViewportCommand::visible(false)}));
    EXPECT_FALSE(h.app.quitting);
  }
  {
    Harness h;
    // With the shutdown flag set, handle_close lets the close through and marks the app quitting.
    // It then sends close again in each later frame.
    h.app.shutdown_requested->store(true);
    h.gui->begin_frame(/*close_requested=*/true);
    handle_close(h.app, *h.gui);
    EXPECT_EQ(h.gui->take_commands(), (std::vector<ViewportCommand>{ViewportCommand::close()}))
        << "a close in the frame that sees the shutdown is not cancelled";
    EXPECT_TRUE(h.app.quitting);
    h.gui->begin_frame(false);
    handle_close(h.app, *h.gui);
    EXPECT_EQ(h.gui->take_commands(), (std::vector<ViewportCommand>{ViewportCommand::close()}))
        << "repeated every frame until the window has closed";
  }
}

TEST(FrameUpdate, TheStatusBarThreadStartsAtMostOnce) {
  Harness h;
  h.app.tray.reset();
  start_tray_once(h.app, h.gui);
  EXPECT_TRUE(h.app.tray_started);
  start_tray_once(h.app, h.gui);
  EXPECT_TRUE(h.app.tray_started);
}

TEST(FrameUpdate, AWholeFrameAppliesEventsAndAsksForTheNextWithin33Milliseconds) {
  testing::ImGuiFrames frames;
  testing::RecordingTextures textures;
  Harness h;
  // Textures go to the recording loader, so pages that load images need no GPU.
  textures.install(*h.gui);
  // Each page is drawn once. Every frame must apply the queued connection and leave a repaint
  // deadline at most 33 ms away, about 30 frames a second.
  for (Page page : {Page::Dashboard, Page::DisplayMapping, Page::PressureCurveStudio, Page::Settings}) {
    h.app.page = page;
    h.send(UiEvent::ClientConnected{"Tablet", "Wi-Fi", false});
    h.gui->begin_frame(false);
    frames.frame([&] { h.app.update(*h.gui); });
    EXPECT_TRUE(h.app.connected);
    auto next = h.gui->repaint_deadline();
    ASSERT_TRUE(next);
    EXPECT_LE(*next, std::chrono::steady_clock::now() + 33ms) << page_label(page);
  }
  // A full update also starts the status-bar thread.
  EXPECT_TRUE(h.app.tray_started);
}

}  // namespace
}  // namespace zorvik
