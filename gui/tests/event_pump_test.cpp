#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "zorvik/gui/event_pump.hpp"
#include "zorvik/gui/window_actions.hpp"

namespace zorvik {
namespace {

using namespace std::chrono_literals;

struct Pump {
  UiEventQueue ui = make_ui_event_queue();
  UiEventQueue relay = make_ui_event_queue();
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<GuiContext> gui = std::make_shared<GuiContext>();
  std::thread thread;

  void start() {
    thread = std::thread(run_event_pump, std::move(ui.receiver), std::move(relay.sender), flag, gui);
  }
  ~Pump() {
    if (thread.joinable()) thread.join();
  }
};

TEST(EventPump, ForwardsEventsAndShowsTheWindowItself) {
  Pump pump;
  pump.start();
  pump.ui.sender.send(UiEvent{UiEvent::PenActivity{"down", 0.4f, 0, 0}});
  auto pen = pump.relay.receiver.receive_for(30s);
  ASSERT_TRUE(pen);
  EXPECT_TRUE(std::holds_alternative<UiEvent::PenActivity>(pen->value));
  EXPECT_FALSE(pump.gui->repaint_deadline()) << "pen activity waits for the next frame";

  pump.ui.sender.send(UiEvent{UiEvent::ShowWindow{}});
  auto show = pump.relay.receiver.receive_for(30s);
  ASSERT_TRUE(show);
  EXPECT_TRUE(std::holds_alternative<UiEvent::ShowWindow>(show->value));
  EXPECT_EQ(pump.gui->take_commands(), (std::vector<ViewportCommand>{ViewportCommand::minimized(false),
                                                                      ViewportCommand::visible(true),
                                                                      ViewportCommand::focus()}));
  EXPECT_TRUE(pump.gui->repaint_deadline());

  pump.gui->begin_frame(false);
  pump.ui.sender.send(UiEvent{UiEvent::NoClient{}});
  ASSERT_TRUE(pump.relay.receiver.receive_for(30s));
  // The pump asks for the repaint after it relayed the event: once the next
  // event is relayed too, it has surely handled the first one to the end.
  pump.ui.sender.send(UiEvent{UiEvent::PenActivity{"move", 0.4f, 0, 0}});
  ASSERT_TRUE(pump.relay.receiver.receive_for(30s));
  EXPECT_TRUE(pump.gui->repaint_deadline());

  // The queue's end ends the pump.
  { UiEventSender gone = std::move(pump.ui.sender); }
  pump.thread.join();
  EXPECT_FALSE(pump.flag->load());
}

TEST(EventPump, AGoneWindowDropsEventsAndThePumpGoesOn) {
  Pump pump;
  { UiEventReceiver gone = std::move(pump.relay.receiver); }
  pump.start();
  pump.ui.sender.send(UiEvent{UiEvent::ClientConnected{"a", "b", false}});
  pump.ui.sender.send(UiEvent{UiEvent::ShowWindow{}});
  // The window is shown by the pump itself, even with no window to relay to.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::vector<ViewportCommand> commands;
  while (commands.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    for (auto& c : pump.gui->take_commands()) commands.push_back(c);
    if (commands.size() < 3) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(commands, (std::vector<ViewportCommand>{ViewportCommand::minimized(false), ViewportCommand::visible(true),
                                                     ViewportCommand::focus()}));
  { UiEventSender gone = std::move(pump.ui.sender); }
  pump.thread.join();
}

// In a child process: the pump handles a shutdown request, and the
// watchdog then ends the process with status 0 after its delay.
[[noreturn]] void shutdown_scenario() {
  Pump pump;
  const auto requested = std::chrono::steady_clock::now();
  // The watchdog runs the exit flush just before it ends the process, its
  // delay less the flush's budget after it started, which is after the request.
  set_exit_flush([requested] {
    const bool after_delay = std::chrono::steady_clock::now() - requested >= kExitWatchdogDelay - kExitFlushBudget;
    std::fputs(after_delay ? "watchdog ended the process after its delay\n" : "watchdog ended the process early\n",
               stderr);
  });
  pump.start();
  pump.ui.sender.send(UiEvent{UiEvent::ShutdownRequested{}});
  pump.thread.join();
  if (!pump.flag->load()) _exit(3);
  if (pump.gui->take_commands() != std::vector<ViewportCommand>{ViewportCommand::close()}) _exit(4);
  if (pump.relay.receiver.try_receive()) _exit(5);  // never relayed
  if (pump.ui.sender.send(UiEvent{UiEvent::ShowWindow{}})) _exit(6);  // the queue's receiver is gone
  std::this_thread::sleep_for(60s);
  _exit(8);  // the watchdog did not end the process
}

TEST(EventPumpDeathTest, ShutdownClosesTheWindowAndEndsTheProcessWithStatusZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(shutdown_scenario(), ::testing::ExitedWithCode(0), "watchdog ended the process after its delay");
}

TEST(EventPump, ThreadNameIsCutToWhatLinuxAllows) {
  std::string seen;
  std::thread([&] {
    name_current_thread("zorvik-event-pump");
    char name[64] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen = name;
  }).join();
  EXPECT_EQ(seen, "zorvik-event-pu");
}

}  // namespace
}  // namespace zorvik
