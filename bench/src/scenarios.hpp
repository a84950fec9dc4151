#pragma once
// The measurements of one benchmark run. Each takes the server's port (and
// its pid where it reads /proc) and returns figures; none asserts anything.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "percentiles.hpp"

namespace zorvik::bench {

struct LatencyPlan {
  int rounds = 20;              // each round visits every drawing condition once
  int samples_per_block = 50;   // pings (and as many echo round trips) per condition and round
  std::chrono::microseconds ping_period{3000};
  std::vector<int> draw_rates_hz{0, 240, 1000};  // 0: the client does not draw
};

struct LatencyFigures {
  Percentiles floor_us;                // raw TCP echo
  std::vector<int> draw_rates_hz;      // in the order of `ping_us`
  std::vector<Percentiles> ping_us;    // WebSocket ping -> pong, per condition
};

// Pings on the drawing connection, each condition in short blocks that take
// turns with the others, and an echo round trip beside every ping.
// With the server's pid, the floor's echo thread shares the server's processors.
LatencyFigures measure_latency(std::uint16_t port, const LatencyPlan& plan, std::optional<pid_t> server_pid);

struct ThroughputPlan {
  std::chrono::milliseconds duration{3000};  // streaming time; the backlog is drained after it
  std::size_t frames_per_batch = 4096;       // each batch ends with a ping
};

struct ThroughputFigures {
  int connections = 0;
  std::uint64_t frames = 0;
  double seconds = 0.0;
  double frames_per_second = 0.0;
  std::optional<double> cpu_us_per_frame;  // the server's, when its pid is known
};

// `connections` connections stream move frames as fast as the socket takes
// them (the first holds the pen); a final pong on each proves every frame was
// handled. At most two batches per connection are in flight.
ThroughputFigures measure_throughput(std::uint16_t port, std::optional<pid_t> pid, int connections,
                                     const ThroughputPlan& plan);

struct MemoryFigures {
  int connections = 0;  // opened: fewer than asked for when the server refused the rest
  double rss_before_kib = 0.0;
  double rss_open_kib = 0.0;
  double rss_after_close_kib = 0.0;
  double per_connection_kib = 0.0;
};

// Opens up to `connections` idle WebSocket connections (until the first the
// server refuses), reads the resident size, closes them and reads it again
// once the server has let them go.
std::optional<MemoryFigures> measure_connection_memory(std::uint16_t port, pid_t pid, int connections,
                                                       std::chrono::milliseconds settle);

}  // namespace zorvik::bench
