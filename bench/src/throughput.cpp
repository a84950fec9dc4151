/*
 * Measures how many pointer frames the server handles per second over several WebSocket
 * connections at once. All connections are opened before timing starts, then one thread per
 * connection runs stream. A latch holds those threads until the main thread has read the server's
 * CPU time and fixed the shared end time. Each stream writes a batch followed by a numbered ping,
 * keeps at most two batches unanswered and then drains the remaining pongs. The rate is the total
 * frame count over the time from the start to the last connection's final pong.
 */
#include <algorithm>
#include <atomic>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "scenarios.hpp"
#include "server_process.hpp"
#include "ws_client.hpp"

namespace zorvik::bench {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// `count` move frames back to back, prepared once and written again and again;
// the pen holder's first batch begins with the pen going down.
std::string frame_batch(std::size_t count, bool pen_down_first) {
  std::string batch;
  for (std::size_t i = 0; i < count; ++i) {
    PointerFrame frame;
    frame.action = static_cast<std::uint8_t>(i == 0 && pen_down_first ? PointerAction::Down : PointerAction::Move);
    frame.button = 1;
    // x runs from 0.2 up to just below 0.8; with 4096 frames, frame 2048 sits at 0.5.
    frame.x = 0.2f + 0.6f * static_cast<float>(i) / static_cast<float>(count);
    frame.y = 0.5f;
    frame.pressure = 0.5f;
    batch += pointer_frame_message(frame);
  }
  return batch;
}

struct StreamResult {
  std::uint64_t frames = 0;
  Clock::time_point finished;
  bool ok = false;
};

// The loop is do-while, so at least one batch is sent even when end has already passed.
StreamResult stream(WsClient& ws, bool holds_pen, const ThroughputPlan& plan, Clock::time_point end) {
  StreamResult result;
  const std::string first = frame_batch(plan.frames_per_batch, holds_pen);
  const std::string batch = frame_batch(plan.frames_per_batch, false);
  std::uint64_t sent = 0;
  std::uint64_t answered = 0;
  do {
    // Each ping carries the number of the batch it follows (1, 2, 3 and so on), which is the
    // number later given to await_pong.
    if (!ws.write(sent == 0 ? first : batch) || !ws.write(ping_message(sent + 1))) return result;
    ++sent;
    result.frames += plan.frames_per_batch;
    // Two batches in flight keep the server busy without a backlog that
    // would take long to drain.
    if (sent - answered >= 2) {
      // After batch 2 with none answered, for example, this waits for pong 1 and leaves batch 2 in
      // flight.
      if (!ws.await_pong(answered + 1, 30000ms)) return result;
      ++answered;
    }
  } while (Clock::now() < end);
  while (answered < sent) {
    if (!ws.await_pong(answered + 1, 30000ms)) return result;
    ++answered;
  }
  result.finished = Clock::now();
  result.ok = true;
  // The pen goes up only after timing ends. Its write is not checked, and it is not counted among
  // the frames.
  if (holds_pen) {
    PointerFrame up;
    up.action = static_cast<std::uint8_t>(PointerAction::Up);
    ws.write(pointer_frame_message(up));
  }
  return result;
}

}  // namespace

ThroughputFigures measure_throughput(std::uint16_t port, std::optional<pid_t> pid, int connections,
                                     const ThroughputPlan& plan) {
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < connections; ++i) {
    auto ws = WsClient::open(port, 5000ms);
    if (!ws) throw std::runtime_error("throughput: cannot open connection " + std::to_string(i + 1));
    clients.push_back(std::move(ws));
  }

  std::vector<StreamResult> results(static_cast<std::size_t>(connections));
  // One count per thread plus one for this thread, so streaming begins only after end has been set
  // below.
  std::latch ready(connections + 1);
  Clock::time_point end;
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      ready.arrive_and_wait();
      results[static_cast<std::size_t>(i)] = stream(*clients[static_cast<std::size_t>(i)], i == 0, plan, end);
    });
  }
  const std::optional<double> cpu_before = pid ? process_cpu_seconds(*pid) : std::nullopt;
  const auto started = Clock::now();
  end = started + plan.duration;
  ready.arrive_and_wait();
  for (auto& thread : threads) thread.join();
  const std::optional<double> cpu_after = pid ? process_cpu_seconds(*pid) : std::nullopt;

  ThroughputFigures figures;
  figures.connections = connections;
  Clock::time_point finished = started;
  for (const auto& result : results) {
    // A failure on any connection throws once all threads are joined, so no partial rate is
    // reported.
    if (!result.ok) throw std::runtime_error("throughput: a connection failed or got no final pong");
    figures.frames += result.frames;
    finished = std::max(finished, result.finished);
  }
  figures.seconds = std::chrono::duration<double>(finished - started).count();
  figures.frames_per_second = static_cast<double>(figures.frames) / figures.seconds;
  if (cpu_before && cpu_after && figures.frames > 0) {
    figures.cpu_us_per_frame = (*cpu_after - *cpu_before) * 1e6 / static_cast<double>(figures.frames);
  }
  return figures;
}

}  // namespace zorvik::bench
