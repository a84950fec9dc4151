// A pen held down through a WebSocket while the program stops: the program,
// with the platform injector over the event stand-in, must leave the button up.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "process_support.hpp"
#include "support/retry.hpp"
#include "ws_client.hpp"
#include "zorvik/core/pointer.hpp"

namespace zorvik {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// CoreGraphics event types, as the stand-in's event log writes them.
constexpr int kLeftMouseDown = 1;
constexpr int kLeftMouseUp = 2;
constexpr int kRightMouseDown = 3;
constexpr int kRightMouseUp = 4;

std::vector<nlohmann::json> event_lines(const fs::path& path) {
  std::vector<nlohmann::json> events;
  std::istringstream lines(test::read_file(path));
  for (std::string line; std::getline(lines, line);) {
    auto event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_discarded() && event.contains("type")) events.push_back(std::move(event));
  }
  return events;
}

std::string frame_bytes(PointerAction action, std::uint8_t button, float x, float y, float pressure) {
  PointerFrame frame;
  frame.action = static_cast<std::uint8_t>(action);
  frame.button = action == PointerAction::Up ? 0 : button;
  frame.x = x;
  frame.y = y;
  frame.pressure = pressure;
  std::uint8_t bytes[kPointerFrameSize];
  encode_pointer_frame(frame, bytes);
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// The button that began the stroke is the one released: a right-button
// stroke left down must not end with a left-button up.
TEST(PenRelease, APenHeldAtExitIsLifted) {
  struct Case {
    std::uint8_t button;
    int down_type;
    int up_type;
  };
  for (const Case c : {Case{1, kLeftMouseDown, kLeftMouseUp}, Case{2, kRightMouseDown, kRightMouseUp}}) {
    SCOPED_TRACE("button " + std::to_string(c.button));
    // The pen is kept with a move every 10 ms. A loaded machine can stall
    // that for more than 90 ms, and the watchdog then rightly lifts the pen
    // before the exit; such a run shows nothing about the exit, and is made
    // again (at most three times).
    test::retry_spoiled(3, [&](test::Attempt& attempt) {
      test::TempDir dir;
      fs::path home = dir.path() / "home";
      fs::path event_log = dir.path() / "events.jsonl";
      fs::create_directories(home);
      test::Child server({"--headless", "--port", "0"},
                         {{"HOME", home.string()},
                          {"XDG_DATA_HOME", std::nullopt},
                          {"NO_COLOR", "1"},
                          {"ZORVIK_LOG", std::nullopt},
                          {"ZORVIK_CG_EVENT_LOG", event_log.string()}},
                         dir.path());
      ASSERT_TRUE(server.wait_for_output("Running in headless mode.")) << server.err();
      std::smatch match;
      std::string out = server.out();
      ASSERT_TRUE(std::regex_search(out, match, std::regex(R"(listening on http://0\.0\.0\.0:(\d+)\n)"))) << out;
      const auto port = static_cast<std::uint16_t>(std::stoi(match[1]));

      test::WsClient ws(port);
      ASSERT_TRUE(ws.is_open());
      ASSERT_TRUE(ws.send_binary(frame_bytes(PointerAction::Down, c.button, 0.25f, 0.5f, 0.6f)));

      // Keep drawing, so that the pen stays with this client until the server is gone.
      std::atomic<bool> drawing{true};
      std::thread drawer([&] {
        float x = 0.25f;
        while (drawing) {
          x = x < 0.7f ? x + 0.001f : 0.25f;
          if (!ws.send_binary(frame_bytes(PointerAction::Move, c.button, x, 0.5f, 0.6f))) break;
          std::this_thread::sleep_for(10ms);
        }
      });
      bool down_posted = test::wait_until(
          [&] {
            for (const auto& e : event_lines(event_log))
              if (e["type"] == c.down_type) return true;
            return false;
          },
          30s);
      if (!down_posted) {
        drawing = false;
        drawer.join();
        FAIL() << "the pen-down never reached the injector through /ws";
      }

      // An answer a loaded machine delivered after the client's 500 ms is
      // accepted as long as the program stopped in order.
      const auto outcome = test::stop_with_shutdown_client(server, port, {{"HOME", home.string()}}, dir.path(),
                                                           [&] { return server.out(); });
      drawing = false;
      drawer.join();
      EXPECT_TRUE(test::stopped(outcome, port, true)) << server.err();

      auto events = event_lines(event_log);
      ASSERT_GE(events.size(), 2u);
      const auto is_up = [](const nlohmann::json& e) { return e["type"] == kLeftMouseUp || e["type"] == kRightMouseUp; };
      const auto first_up = std::find_if(events.begin(), events.end(), is_up);
      const bool lifted_before_exit = first_up != events.end() && first_up + 1 != events.end();
      if (attempt.retry_if(lifted_before_exit, "the watchdog lifted the pen before the exit")) return;
      const auto& last = events.back();
      const auto& before = events[events.size() - 2];
      EXPECT_EQ(last["type"], c.up_type) << last.dump();
      EXPECT_FALSE(is_up(before)) << before.dump();
      EXPECT_EQ(last["x"], before["x"]);
      EXPECT_EQ(last["y"], before["y"]);
    });
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace zorvik
