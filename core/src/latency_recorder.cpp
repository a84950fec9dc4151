/*
 * Records latency figures for a connected client and keeps them in two forms. Rolling windows of
 * RTT samples, event times and injection times feed snapshot_stats, which turns them into means
 * and rates. record_event also queues CSV rows and writes them out in batches. One mutex guards
 * all recorder state, and file writes run only after the pending rows are swapped out under it, so
 * a slow disk never holds that lock. The clocks are injected, so tests can drive time.
 */
#include "zorvik/core/latency_recorder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace zorvik {

namespace {

constexpr std::string_view kCsvFileName = "latency_benchmark.csv";

// Serialises appends within the process, so two flushes never interleave
// even if the kernel splits a write.
std::mutex& append_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Writes all of `data`, retrying after interruptions and short writes.
// Gives up on any other error: the rest of the batch is lost.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A write that reports zero bytes would loop forever, so it ends the attempt.
    if (written == 0) return;
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

// A spreadsheet runs a cell that starts with one of these as a formula.
bool starts_like_formula(std::string_view field) {
  // Tab and CR count as well. A field starting with '-', such as a negative number, also gets the
  // prefix.
  return !field.empty() && std::string_view("=+-@\t\r").find(field.front()) != std::string_view::npos;
}

// Client-supplied texts (device, connection text, action) must not break
// the row apart: a field with a comma, quote, CR or LF is quoted and its
// quotes doubled; any other field is written as it is. A field that a
// spreadsheet would take for a formula gets a leading ' first, so it opens
// as text.
void append_csv_field(fmt::memory_buffer& out, std::string_view field) {
  const bool formula = starts_like_formula(field);
  // For example, =SUM(A1) becomes '=SUM(A1), a"b becomes "a""b", and =1,2 becomes "'=1,2" with the
  // apostrophe inside the quotes.
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    if (formula) out.push_back('\'');
    out.append(field);
    return;
  }
  out.push_back('"');
  if (formula) out.push_back('\'');
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

// Only "up" and "leave" send the pending batch out at once. "down" always gets a row, but that row
// waits to be written.
bool is_flushing_action(std::string_view action) { return action == "up" || action == "leave"; }

bool is_row_action(std::string_view action) {
  return action == "down" || is_flushing_action(action);
}

}  // namespace

LatencyClocks LatencyClocks::system() {
  LatencyClocks clocks;
  clocks.monotonic = [] { return std::chrono::steady_clock::now(); };
  clocks.wall_ms = []() -> std::uint64_t {
    auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    // A wall clock set before the epoch gives 0 rather than wrapping in the unsigned cast.
    return since_epoch < 0 ? 0 : static_cast<std::uint64_t>(since_epoch);
  };
  return clocks;
}

std::filesystem::path create_benchmark_csv(const std::filesystem::path& log_dir) {
  std::error_code ignored;
  // Errors are ignored here. If the directory cannot be made, the open below fails as well, the
  // path is still returned, and later appends fail to open it and write nothing.
  std::filesystem::create_directories(log_dir, ignored);
  std::filesystem::path path = log_dir / kCsvFileName;
  struct stat info {};
  // The header is written only when the file does not exist yet, so a restart keeps earlier rows
  // and appends after them.
  if (::stat(path.c_str(), &info) != 0) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd >= 0) {
      write_all(fd, kBenchmarkCsvHeader);
      ::close(fd);
    }
  }
  return path;
}

LatencyRecorder::LatencyRecorder(std::filesystem::path csv_path)
    : LatencyRecorder(std::move(csv_path), LatencyClocks::system()) {}

LatencyRecorder::LatencyRecorder(std::filesystem::path csv_path, LatencyClocks clocks)
    : clocks_(std::move(clocks)),
      rtt_samples_(kWindow, 100),
      event_times_(kWindow, kWindow),
      inject_times_(kWindow, kWindow),
      csv_path_(std::move(csv_path)),
      last_row_at_(clocks_.monotonic()) {}

void LatencyRecorder::record_rtt(double rtt_ms) {
  std::lock_guard lock(mutex_);
  rtt_samples_.push(rtt_ms);
}

void LatencyRecorder::set_client_info(std::string client_ip, std::string device, bool is_usb) {
  std::lock_guard lock(mutex_);
  client_ip_ = std::move(client_ip);
  device_ = std::move(device);
  is_usb_ = is_usb;
}

void LatencyRecorder::set_extended_logging(bool enabled) {
  std::lock_guard lock(mutex_);
  extended_logging_ = enabled;
}

void LatencyRecorder::record_event(std::string_view action, float pressure, double inject_us) {
  // The time is read before the lock is taken, so it marks when the call arrived rather than when
  // the lock was granted.
  const auto now = clocks_.monotonic();
  std::vector<std::string> batch;
  std::filesystem::path path;
  {
    std::lock_guard lock(mutex_);
    event_times_.push(now);
    inject_times_.push(inject_us);
    const double rtt = rtt_samples_.empty() ? 0.0 : rtt_samples_.newest();
    const std::uint64_t wall = clocks_.wall_ms();

    const auto since_last_row =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - last_row_at_).count();
    // Down, up and leave always get a row, and so does every event while extended logging is on.
    // Other events get one only when more than 99 ms have passed since the last row, so a stream
    // of moves is thinned to about ten rows a second.
    if (is_row_action(action) || extended_logging_ || since_last_row > 99) {
      last_row_at_ = now;
      fmt::memory_buffer row;
      fmt::format_to(std::back_inserter(row), "{},{},", wall, is_usb_ ? "Wired USB" : "Wi-Fi LAN");
      append_csv_field(row, client_ip_);
      row.push_back(',');
      append_csv_field(row, device_);
      // The column order is wall ms, link type, client IP, device, newest RTT (0 before any
      // sample), two fixed 0.0 columns, injection time in microseconds, action and pressure.
      fmt::format_to(std::back_inserter(row), ",{:.2f},0.0,0.0,{:.1f},", rtt, inject_us);
      append_csv_field(row, action);
      fmt::format_to(std::back_inserter(row), ",{:.2f}", pressure);
      pending_rows_.emplace_back(row.data(), row.size());
      // Counts the rows made for up and leave, whether or not they have reached the file yet.
      if (is_flushing_action(action)) ++release_rows_made_;
    }

    const std::size_t threshold = extended_logging_ ? kExtendedFlushRows : kFlushRows;
    // An up or leave event writes out whatever is pending at once. Otherwise rows wait for the
    // threshold, which is kExtendedFlushRows while extended logging is on.
    if (!pending_rows_.empty() &&
        (is_flushing_action(action) || pending_rows_.size() >= threshold)) {
      batch.swap(pending_rows_);
      path = csv_path_;
    }
  }
  if (!batch.empty()) append_rows(path, batch);
}

std::uint64_t LatencyRecorder::release_rows_made() const {
  std::lock_guard lock(mutex_);
  return release_rows_made_;
}

void LatencyRecorder::flush_csv() {
  std::vector<std::string> batch;
  std::filesystem::path path;
  {
    std::lock_guard lock(mutex_);
    batch.swap(pending_rows_);
    path = csv_path_;
  }
  if (!batch.empty()) append_rows(path, batch);
}

// The whole batch goes out in one write on an append-mode descriptor, under
// a process-wide append lock, so concurrent flushes each land as whole rows.
void LatencyRecorder::append_rows(const std::filesystem::path& path,
                                  const std::vector<std::string>& rows) {
  std::size_t total = 0;
  for (const auto& row : rows) total += row.size() + 1;
  std::string data;
  data.reserve(total);
  for (const auto& row : rows) {
    data += row;
    data += '\n';
  }

  std::lock_guard lock(append_mutex());
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  write_all(fd, data);
  ::close(fd);
}

LatencyStats LatencyRecorder::snapshot_stats() const {
  std::lock_guard lock(mutex_);
  LatencyStats stats;

  const auto& rtts = rtt_samples_.entries();
  if (!rtts.empty()) {
    const double n = static_cast<double>(rtts.size());
    double sum = 0.0;
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();
    for (double rtt : rtts) {
      sum += rtt;
      min = std::fmin(min, rtt);
      max = std::fmax(max, rtt);
    }
    const double mean = sum / n;
    stats.rtt_mean_ms = mean;
    // These stay infinite only when every sample is NaN, since fmin and fmax skip NaN, or when a
    // sample is itself infinite; 0 is reported then.
    stats.rtt_min_ms = std::isfinite(min) ? min : 0.0;
    stats.rtt_max_ms = std::isfinite(max) ? max : 0.0;
    // This is the sample standard deviation, dividing by n - 1. With a single sample it is left
    // unset.
    if (rtts.size() > 1) {
      double squares = 0.0;
      for (double rtt : rtts) squares += (rtt - mean) * (rtt - mean);
      stats.rtt_std_dev_ms = std::sqrt(squares / (n - 1.0));
    }
  }

  if (event_times_.size() >= 2) {
    const std::chrono::duration<double> span = event_times_.newest() - event_times_.oldest();
    if (span.count() > 0.0) {
      // The rate counts intervals, not events: 11 events spread over 0.1 s give 10 / 0.1 = 100 Hz.
      stats.event_rate_hz = static_cast<double>(event_times_.size() - 1) / span.count();
    }
  }

  const auto& injects = inject_times_.entries();
  if (!injects.empty()) {
    double sum = 0.0;
    for (double inject : injects) sum += inject;
    stats.inject_mean_us = sum / static_cast<double>(injects.size());
  }
  return stats;
}

}  // namespace zorvik
