/*
 * Tests run_headless, the loop that waits on a UI event queue, ignores every event but
 * ShutdownRequested and also ends on SIGINT. The HeadlessLoop fixture sends every log target at
 * trace level into an in-memory stream formatted by LogLineFormatter. It runs an io_context on a
 * worker thread that a work guard keeps alive. Each test starts run_headless on its own thread and
 * checks which way it ended from the captured log text and from the SIGINT disposition left
 * behind.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include "test_support.hpp"
#include "zorvik/cli/headless.hpp"
#include "zorvik/cli/logging.hpp"
#include "zorvik/core/log.hpp"

namespace zorvik {
namespace {

using namespace std::chrono_literals;

class HeadlessLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text_);
    sink->set_formatter(std::make_unique<LogLineFormatter>());
    // Every target is logged at trace so that the exit line written by run_headless reaches
    // log_text_.
    configure_log_targets({sink}, [](std::string_view) { return spdlog::level::trace; });
    // Without work_, run() would return at once because nothing is queued, and the runtime handed
    // to run_headless would have no running thread.
    worker_ = std::thread([this] { runtime_.run(); });
  }
  void TearDown() override {
    // Order matters: the guard is dropped and the context stopped so that run() returns, and
    // join() must follow before the std::thread is destroyed, or std::terminate is called.
    work_.reset();
    runtime_.stop();
    worker_.join();
    // The sink refers to log_text_, a member destroyed with the fixture, so it is removed from
    // every target before that happens.
    configure_log_targets({}, [](std::string_view) { return spdlog::level::off; });
  }

  std::future<void> start(UiEventReceiver& receiver) {
    // A future from std::async with launch::async blocks in its destructor until run_headless
    // returns. The receiver is captured by reference, so the queue must outlive the future.
    return std::async(std::launch::async, [this, &receiver] { run_headless(runtime_, receiver); });
  }

  // True once some handler is installed for SIGINT. Tests wait for this before raising SIGINT,
  // because the default action would end the whole test process.
  static bool sigint_taken() {
    struct sigaction current {};
    ::sigaction(SIGINT, nullptr, &current);
    return current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
  }

  std::string log_text() {
    return log_text_.str();
  }

  boost::asio::io_context runtime_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{runtime_.get_executor()};
  std::thread worker_;
  std::ostringstream log_text_;
};

TEST_F(HeadlessLoop, DiscardsOtherEventsAndEndsOnShutdownRequested) {
  auto queue = make_ui_event_queue();
  queue.sender.send(UiEvent{UiEvent::ShowWindow{}});
  queue.sender.send(UiEvent{UiEvent::ClientConnected{"iPad", "iPad (1)", false}});
  queue.sender.send(UiEvent{UiEvent::NoClient{}});
  auto done = start(queue.receiver);
  // Events already queued before the start, none of them ShutdownRequested, must not end the loop:
  // after 300 ms it is still running.
  EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout);
  queue.sender.send(UiEvent{UiEvent::PenActivity{"down", 0.5f, 0, 0}});
  queue.sender.send(UiEvent{UiEvent::ShutdownRequested{}});
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  // An empty queue shows that every event, including the pen activity, was taken and discarded
  // rather than left behind.
  EXPECT_FALSE(queue.receiver.try_receive().has_value());
  EXPECT_NE(log_text().find(" INFO zorvik: Shutdown requested via API in headless mode. Exiting.\n"),
            std::string::npos)
      << log_text();
  EXPECT_EQ(log_text().find("Ctrl+C"), std::string::npos);
}

TEST_F(HeadlessLoop, EndsOnCtrlC) {
  auto queue = make_ui_event_queue();
  auto done = start(queue.receiver);
  // Raising SIGINT before the handler is installed would kill the test binary instead of ending
  // the loop.
  ASSERT_TRUE(test::wait_until(sigint_taken, 30s));
  ::kill(::getpid(), SIGINT);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_NE(log_text().find(" INFO zorvik: Ctrl+C received in headless mode. Exiting.\n"), std::string::npos)
      << log_text();
  // A second Ctrl+C during the tail that follows must not kill the process.
  struct sigaction after {};
  ::sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, SIG_IGN);
}

TEST_F(HeadlessLoop, ClosedQueueLeavesCtrlCAlone) {
  auto queue = make_ui_event_queue();
  { UiEventSender gone = std::move(queue.sender); }
  auto done = start(queue.receiver);
  EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout);
  ASSERT_TRUE(test::wait_until(sigint_taken, 30s));
  ::kill(::getpid(), SIGINT);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_NE(log_text().find("Ctrl+C received in headless mode. Exiting."), std::string::npos);
}

}  // namespace
}  // namespace zorvik
