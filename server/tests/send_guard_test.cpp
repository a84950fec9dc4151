// The send limit's guard on an io_context the test runs by hand, so that the
// order of a limit timer's expiry and the send's completion is set by the
// test rather than left to a race.
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "zorvik/server/send_guard.hpp"

namespace zorvik::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// `disarm` runs in a handler queued behind the guard's expired timer: the
// timer's handler is already on its way (cancelling it no longer stops it)
// when the send is counted as done. A control timer due no earlier than the
// guard's proves that order: nothing is left to cancel when it is due.
TEST(SendGuard, ALimitThatExpiredJustBeforeTheSendCompletedDoesNotClose) {
  struct Case {
    const char* name;
    bool disarm;  // the send completes in the handler queued behind the expiry
    bool rearm;   // and the next send starts there at once
    std::vector<int> expected;  // the sends whose expiry ran
  };
  const Case cases[] = {
      {"send still in flight", false, false, {1}},
      {"send completed", true, false, {}},
      {"send completed, next one started", true, true, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    SendGuard guard(io.get_executor(), 1ms);
    std::vector<int> expired;
    guard.arm([&] { expired.push_back(1); });
    asio::steady_timer control(io, 1ms);
    bool control_queued = false;
    control.async_wait([&](const boost::system::error_code& ec) { control_queued = !ec; });
    std::this_thread::sleep_for(20ms);  // both due before the context runs at all

    std::size_t still_cancellable = 1;
    asio::post(io, [&] {
      still_cancellable = control.cancel();
      if (c.disarm) guard.disarm();
      if (c.rearm) guard.arm([&] { expired.push_back(2); });
    });
    io.run_for(2s);

    ASSERT_EQ(still_cancellable, 0u) << "the expired timers' handlers were not queued yet";
    ASSERT_TRUE(control_queued);
    EXPECT_EQ(expired, c.expected);
  }
}

}  // namespace
}  // namespace zorvik::testing
