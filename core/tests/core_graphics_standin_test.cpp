// The CoreGraphics stand-in itself: display queries, event life cycle and the
// JSON-lines event log that end-to-end tests read.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cg_test_support.hpp"
#include "platform/core_graphics.hpp"
#include "zorvik/core/mac_injector.hpp"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

// Fixture that gives each test its own temporary directory and log path, and clears the event-log
// environment variable afterwards so later tests do not log into a removed directory.
class CoreGraphicsStandInTest : public testing::CoreGraphicsTest {
 protected:
  void SetUp() override {
    CoreGraphicsTest::SetUp();
    std::string pattern = (fs::temp_directory_path() / "zorvik-cg-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in the buffer itself, so the pattern string holds the
    // created directory's path when it returns.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    log_path_ = dir_ / "events.jsonl";
  }
  void TearDown() override {
    ::unsetenv(cg_control::kEventLogVariable);
    std::error_code ignored;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(dir_, ignored);
    CoreGraphicsTest::TearDown();
  }

  // Reads the log back one line per event; a file that was never created yields an empty vector.
  std::vector<std::string> log_lines() {
    std::vector<std::string> lines;
    std::ifstream in(log_path_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path dir_;
  fs::path log_path_;
};

TEST_F(CoreGraphicsStandInTest, DisplayQueryReportsTheConfiguration) {
  std::uint32_t count = 99;
  CGDirectDisplayID ids[4] = {};
  // With the default configuration a single display with id 1 and a 2560 by 1600 size is reported.
  ASSERT_EQ(CGGetActiveDisplayList(4, ids, &count), kCGErrorSuccess);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(ids[0], 1u);
  EXPECT_EQ(CGMainDisplayID(), 1u);
  const CGRect b = CGDisplayBounds(1);
  EXPECT_EQ(b.size.width, 2560.0);
  EXPECT_EQ(b.size.height, 1600.0);

  // Each entry is read here as id, x, y, width, height, and the last argument picks display 6 as
  // main; display 5 therefore has origin y of 2.
  cg_control::set_displays({{5, 1, 2, 3, 4}, {6, 0, 0, 1, 1}, {7, 0, 0, 1, 1}}, 6);
  // With room for two ids out of three, the count is cut to the capacity.
  ASSERT_EQ(CGGetActiveDisplayList(2, ids, &count), kCGErrorSuccess);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(ids[1], 6u);
  // A zero capacity with a null list still reports the full count of 3.
  ASSERT_EQ(CGGetActiveDisplayList(0, nullptr, &count), kCGErrorSuccess);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(CGMainDisplayID(), 6u);
  EXPECT_EQ(CGDisplayBounds(5).origin.y, 2.0);
  // An unknown id such as 42 gives an empty rectangle, not an error.
  EXPECT_EQ(CGDisplayBounds(42).size.width, 0.0);

  cg_control::set_display_query_fails(true);
  EXPECT_NE(CGGetActiveDisplayList(4, ids, &count), kCGErrorSuccess);
}

TEST_F(CoreGraphicsStandInTest, EventsAreRecordedOnlyWhenPostedAndFreedOnRelease) {
  CGEventRef e = CGEventCreateMouseEvent(nullptr, kCGEventLeftMouseDown, CGPoint{3.0, 4.0}, kCGMouseButtonLeft);
  ASSERT_NE(e, nullptr);
  // live_events counts created events that have not yet been released.
  EXPECT_EQ(cg_control::live_events(), 1u);
  CGEventSetFlags(e, 0x20000);
  EXPECT_TRUE(cg_control::posted_events().empty());
  CGEventPost(kCGHIDEventTap, e);
  // The posted record must outlive the event, since it is read after the release drops live_events
  // to zero.
  CFRelease(e);
  EXPECT_EQ(cg_control::live_events(), 0u);
  const auto events = cg_control::posted_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].x, 3.0);
  EXPECT_TRUE(events[0].flags_set);
  EXPECT_EQ(events[0].flags, 0x20000u);

  // The next two creations return null whatever their kind, and the third succeeds again.
  cg_control::fail_next_event_creations(2);
  EXPECT_EQ(CGEventCreateKeyboardEvent(nullptr, 6, true), nullptr);
  EXPECT_EQ(CGEventCreateMouseEvent(nullptr, kCGEventMouseMoved, CGPoint{0, 0}, kCGMouseButtonLeft), nullptr);
  CGEventRef third = CGEventCreateKeyboardEvent(nullptr, 6, false);
  ASSERT_NE(third, nullptr);
  CFRelease(third);
}

TEST_F(CoreGraphicsStandInTest, EventLogGetsOneJsonLinePerPostedEvent) {
  ASSERT_EQ(::setenv(cg_control::kEventLogVariable, log_path_.c_str(), 1), 0);
  MacInjector injector;
  // A position of 0.5 on the default 2560 by 1600 display is logged as 1280 by 800.
  injector.inject_pointer(PointerAction::Down, 0, 45, 0, 270, 0.5f, 0.5f, 0.5f);
  // Each hotkey writes a key-down and a key-up line, which is why two hotkeys add four lines.
  injector.send_hotkey("undo");
  injector.send_hotkey("pan");
  // An x of 1.0 is logged as 2559, one less than the display width.
  injector.inject_pointer(PointerAction::Move, 2, 0, -90, 0, 1.0f, 0.0f, 1.0f);

  const std::vector<std::string> expected{
      R"({"type":1,"x":1280.0,"y":800.0,"button":0,"fields":{"7":1,"2":0.5,"19":0.5,"20":0.5,"21":0.0,"22":270.0,"24":1},"flags":0,"tap":0})",
      R"({"key":6,"down":true,"flags":1048576,"tap":0})",
      R"({"key":6,"down":false,"flags":1048576,"tap":0})",
      R"({"key":49,"down":true,"flags":0,"tap":0})",
      R"({"key":49,"down":false,"flags":0,"tap":0})",
      R"({"type":7,"x":2559.0,"y":0.0,"button":1,"fields":{"7":1,"2":1.0,"19":1.0,"20":0.0,"21":-1.0,"22":0.0,"24":1},"flags":0,"tap":0})",
  };
  EXPECT_EQ(log_lines(), expected);
}

TEST_F(CoreGraphicsStandInTest, EventLogLinesNeverInterleave) {
  ASSERT_EQ(::setenv(cg_control::kEventLogVariable, log_path_.c_str(), 1), 0);
  MacInjector injector;
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) injector.inject_pointer(PointerAction::Hover, 0, 0, 0, 0, 0.25f, 0.75f, 0.5f);
    });
  }
  for (auto& t : threads) t.join();
  const auto lines = log_lines();
  // Eight hundred lines, each equal to the single expected text, shows that no write was split or
  // merged with another.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const auto& line : lines) {
    EXPECT_EQ(line,
              R"({"type":5,"x":640.0,"y":1199.0,"button":0,"fields":{"7":1,"2":0.5,"19":0.5,"20":0.0,"21":0.0,"22":0.0,"24":1},"flags":0,"tap":0})");
  }
}

TEST_F(CoreGraphicsStandInTest, UnwritableEventLogIsIgnored) {
  // The parent directory does not exist, so the log cannot be opened, yet the event must still be
  // posted.
  ASSERT_EQ(::setenv(cg_control::kEventLogVariable, (dir_ / "missing" / "events.jsonl").c_str(), 1), 0);
  MacInjector injector;
  injector.inject_pointer(PointerAction::Down, 0, 0, 0, 0, 0.5f, 0.5f, 0.5f);
  EXPECT_EQ(cg_control::posted_events().size(), 1u);
}

}  // namespace
}  // namespace zorvik
