#pragma once
// The process-wide latency diagnostics and benchmark rows.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik {

struct LatencyStats {
  double rtt_mean_ms = 0.0;
  double rtt_min_ms = 0.0;
  double rtt_max_ms = 0.0;
  double rtt_std_dev_ms = 0.0;
  double event_rate_hz = 0.0;
  double inject_mean_us = 0.0;
};

// The exact first line of the benchmark file, line feed included.
inline constexpr std::string_view kBenchmarkCsvHeader =
    "Timestamp_ISO,Connection_Type,Client_IP,Device,RTT_ms,Jitter_ms,Packet_Rate_Hz,Inject_us,"
    "Action,Pressure\n";

// Creates the log folder and, when absent, the benchmark file with its header.
std::filesystem::path create_benchmark_csv(const std::filesystem::path& log_dir);

// The recorder's time sources; tests replace them to control time.
struct LatencyClocks {
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  // Wall-clock milliseconds since the Unix epoch (0 before it).
  std::function<std::uint64_t()> wall_ms;

  static LatencyClocks system();
};

// A bounded queue kept in one preallocated buffer: once full, each push
// overwrites the oldest entry.
template <class T>
class SampleWindow {
 public:
  SampleWindow(std::size_t limit, std::size_t reserve) : limit_(limit) {
    buffer_.reserve(reserve < limit ? reserve : limit);
  }

  void push(T value) {
    if (buffer_.size() < limit_) {
      buffer_.push_back(value);
    } else {
      buffer_[head_] = value;
      head_ = (head_ + 1) % limit_;
    }
  }
  std::size_t size() const { return buffer_.size(); }
  bool empty() const { return buffer_.empty(); }
  const T& oldest() const { return buffer_[head_]; }
  const T& newest() const { return buffer_[(head_ + buffer_.size() - 1) % buffer_.size()]; }
  // Entries in storage order (not age order): for sums and extremes.
  const std::vector<T>& entries() const { return buffer_; }

 private:
  std::vector<T> buffer_;
  std::size_t head_ = 0;  // the oldest entry once the buffer is full
  std::size_t limit_;
};

// Thread-safe: one mutex guards the record; files are written outside it.
class LatencyRecorder {
 public:
  static constexpr std::size_t kWindow = 10000;
  static constexpr std::size_t kFlushRows = 500;
  static constexpr std::size_t kExtendedFlushRows = 5000;

  explicit LatencyRecorder(std::filesystem::path csv_path);
  LatencyRecorder(std::filesystem::path csv_path, LatencyClocks clocks);

  LatencyRecorder(const LatencyRecorder&) = delete;
  LatencyRecorder& operator=(const LatencyRecorder&) = delete;

  void record_rtt(double rtt_ms);
  void set_client_info(std::string client_ip, std::string device, bool is_usb);
  void record_event(std::string_view action, float pressure, double inject_us);
  void set_extended_logging(bool enabled);
  LatencyStats snapshot_stats() const;
  void flush_csv();
  // How many "up" and "leave" rows were made since construction: each is
  // flushed at once, so the benchmark file must end up holding them all.
  std::uint64_t release_rows_made() const;

 private:
  void append_rows(const std::filesystem::path& path, const std::vector<std::string>& rows);

  LatencyClocks clocks_;
  mutable std::mutex mutex_;
  SampleWindow<double> rtt_samples_;
  SampleWindow<std::chrono::steady_clock::time_point> event_times_;
  SampleWindow<double> inject_times_;
  std::string client_ip_ = "127.0.0.1";
  std::string device_ = "iPad";
  bool is_usb_ = false;
  bool extended_logging_ = false;
  std::vector<std::string> pending_rows_;
  std::filesystem::path csv_path_;
  std::chrono::steady_clock::time_point last_row_at_;
  std::uint64_t release_rows_made_ = 0;
};

}  // namespace zorvik
