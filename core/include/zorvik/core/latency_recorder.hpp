#pragma once
// The process-wide latency diagnostics and benchmark rows.
#include <filesystem>
#include <string>
#include <string_view>

namespace zorvik {

struct LatencyStats {
  double rtt_mean_ms = 0.0;
  double rtt_min_ms = 0.0;
  double rtt_max_ms = 0.0;
  double rtt_std_dev_ms = 0.0;
  double event_rate_hz = 0.0;
  double inject_mean_us = 0.0;
};

// Creates the log folder and, when absent, the benchmark file with its header.
std::filesystem::path create_benchmark_csv(const std::filesystem::path& log_dir);

// Thread-safe: one mutex guards the record; files are written outside it.
class LatencyRecorder {
 public:
  explicit LatencyRecorder(std::filesystem::path csv_path);

  void record_rtt(double rtt_ms);
  void set_client_info(std::string client_ip, std::string device, bool is_usb);
  void record_event(std::string_view action, float pressure, double inject_us);
  void set_extended_logging(bool enabled);
  LatencyStats snapshot_stats() const;
  void flush_csv();
};

}  // namespace zorvik
