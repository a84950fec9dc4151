/*
 * Times WebSocket ping/pong round trips to the server while a second thread draws pen strokes on
 * the same connection, next to the loopback TCP echo floor. A Drawer thread sends Down, Move and
 * Up pointer frames at a rate that the measuring thread changes through an atomic. measure_latency
 * steps through the plan's rates in a rotated order each round, taking one echo round trip before
 * each ping. It then reduces the floor samples, and each rate's ping samples, to percentiles.
 */
#include <atomic>
#include <stdexcept>
#include <thread>

#include "loopback.hpp"
#include "scenarios.hpp"
#include "ws_client.hpp"

namespace zorvik::bench {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

PointerFrame pen_frame(PointerAction action, float x) {
  PointerFrame frame;
  frame.action = static_cast<std::uint8_t>(action);
  // Up frames have no button and zero pressure; Down and Move frames press button 1 at 0.6.
  frame.button = action == PointerAction::Up ? 0 : 1;
  frame.x = x;
  frame.y = 0.5f;
  frame.pressure = action == PointerAction::Up ? 0.0f : 0.6f;
  return frame;
}

// Draws on the connection at the rate it is set to (0: lifts the pen and rests).
class Drawer {
 public:
  // thread_ is declared last, so ws_, rate_hz_ and stop_ are initialised before run() starts
  // reading them.
  explicit Drawer(WsClient& ws) : ws_(ws), thread_([this] { run(); }) {}
  ~Drawer() {
    stop_ = true;
    thread_.join();
  }
  void set_rate(int hz) { rate_hz_ = hz; }

 private:
  void run() {
    bool down = false;
    float x = 0.2f;
    auto next = Clock::now();
    while (!stop_) {
      const int rate = rate_hz_;
      // At rate 0 the pen is lifted once, and the loop then checks for a new rate every
      // millisecond.
      if (rate <= 0) {
        if (down) ws_.write(pointer_frame_message(pen_frame(PointerAction::Up, x)));
        down = false;
        std::this_thread::sleep_for(1ms);
        continue;
      }
      const auto now = Clock::now();
      if (!down) {
        ws_.write(pointer_frame_message(pen_frame(PointerAction::Down, x)));
        down = true;
        // Resetting next to now makes the first Move follow the Down at once instead of replaying
        // missed periods.
        next = now;
      }
      std::this_thread::sleep_until(next);
      // x sweeps from 0.2 to just past 0.8 in steps of 0.001, then wraps back to 0.2.
      x = x > 0.8f ? 0.2f : x + 0.001f;
      ws_.write(pointer_frame_message(pen_frame(PointerAction::Move, x)));
      // Example: at 240 Hz the period is 1/240 s, about 4.17 ms, added to the previous target, not
      // to the current time.
      next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
      // After a stall, keep the rate from here instead of catching up in a burst.
      if (next < Clock::now() - 50ms) next = Clock::now();
    }
    if (down) ws_.write(pointer_frame_message(pen_frame(PointerAction::Up, x)));
  }

  WsClient& ws_;
  std::atomic<int> rate_hz_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

// Throws if /ws cannot be opened or any ping goes unanswered for 5 s.
LatencyFigures measure_latency(std::uint16_t port, const LatencyPlan& plan, std::optional<pid_t> server_pid) {
  EchoServer echo_server(server_pid);
  EchoClient echo(echo_server.port());
  auto ws = WsClient::open(port, 5000ms);
  if (!ws) throw std::runtime_error("latency: cannot open /ws");

  const std::size_t conditions = plan.draw_rates_hz.size();
  std::vector<double> floor_samples;
  std::vector<std::vector<double>> ping_samples(conditions);
  std::uint64_t sequence = 0;
  {
    // The Drawer lives only in this block: its destructor stops the thread and lifts the pen
    // before the figures are built.
    Drawer drawer(*ws);
    for (int round = 0; round < plan.rounds; ++round) {
      for (std::size_t step = 0; step < conditions; ++step) {
        // Each round starts with another condition, so no condition always follows the same one.
        const std::size_t condition = (step + static_cast<std::size_t>(round)) % conditions;
        drawer.set_rate(plan.draw_rates_hz[condition]);
        std::this_thread::sleep_for(20ms);  // let the new rate settle
        auto next_ping = Clock::now();
        for (int i = 0; i < plan.samples_per_block; ++i) {
          // A failed echo round trip adds no floor sample; the ping still goes ahead.
          if (auto floor = echo.round_trip_us()) floor_samples.push_back(*floor);
          std::this_thread::sleep_until(next_ping);
          ++sequence;
          const auto sent = Clock::now();
          if (!ws->write(ping_message(sequence)) || !ws->await_pong(sequence, 5000ms)) {
            throw std::runtime_error("latency: no pong for ping " + std::to_string(sequence));
          }
          ping_samples[condition].push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
          // The next ping is due one period after this one was sent; if the pong came later than
          // that, the next ping is sent at once.
          next_ping = sent + plan.ping_period;
        }
      }
    }
  }

  LatencyFigures figures;
  figures.floor_us = percentiles(std::move(floor_samples));
  figures.draw_rates_hz = plan.draw_rates_hz;
  // ping_us keeps the condition order, so entry i matches draw_rates_hz[i].
  for (auto& samples : ping_samples) figures.ping_us.push_back(percentiles(std::move(samples)));
  return figures;
}

}  // namespace zorvik::bench
