#pragma once
// What the soak's clients did, counted as they go.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace zorvik::soak {

struct TrafficCounts {
  std::atomic<std::uint64_t> ws_connects{0};
  std::atomic<std::uint64_t> ws_connect_failures{0};
  std::atomic<std::uint64_t> strokes{0};
  std::atomic<std::uint64_t> vanished_mid_stroke{0};
  std::atomic<std::uint64_t> frames_sent{0};
  std::atomic<std::uint64_t> messages_received{0};
  std::atomic<std::uint64_t> http_requests{0};
  std::atomic<std::uint64_t> http_unexpected{0};  // a status the request should not get, or no answer
  std::atomic<std::uint64_t> h2_requests{0};
  std::atomic<std::uint64_t> h2_unexpected{0};
};

struct TrafficPlan {
  std::uint16_t port = 0;
  int drawers = 50;
  int http_callers = 4;
  int h2_callers = 2;
  std::chrono::steady_clock::time_point until;
};

// WebSocket clients that draw, ping, vanish and reconnect until plan.until.
// Runs on the given number of threads and returns when every client is done.
void run_ws_drawers(const TrafficPlan& plan, TrafficCounts& counts, unsigned threads);

// HTTP/1.1 keep-alive callers and HTTP/2 (prior knowledge) callers of the
// API and the file server until plan.until; returns when all are done.
void run_http_callers(const TrafficPlan& plan, TrafficCounts& counts);

}  // namespace zorvik::soak
