#pragma once
// The log files: one per UTC day, named prefix.YYYY-MM-DD.suffix, at most a
// fixed number kept, and a non-blocking sink that queues lines for them.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/sink.h>

#include "zorvik/core/result.hpp"

namespace zorvik {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// "YYYY-MM-DD" of the UTC day of `time`.
std::string utc_day(std::chrono::system_clock::time_point time);

class DailyFile {
 public:
  // Opens (appending) today's file and prunes old ones.
  static Result<std::unique_ptr<DailyFile>> open(std::filesystem::path folder, std::string prefix,
                                                 std::string suffix, std::size_t max_files,
                                                 WallClock clock = std::chrono::system_clock::now);
  ~DailyFile();
  DailyFile(const DailyFile&) = delete;
  DailyFile& operator=(const DailyFile&) = delete;

  // Appends; the first line of a new UTC day starts that day's file.
  void write(std::string_view line);
  void flush();
  std::filesystem::path current_path() const;

 private:
  DailyFile(std::filesystem::path folder, std::string prefix, std::string suffix,
            std::size_t max_files, WallClock clock);
  bool open_day(const std::string& day);
  void prune();

  std::filesystem::path folder_;
  std::string prefix_;
  std::string suffix_;
  std::size_t max_files_;
  WallClock clock_;
  std::string day_;
  std::FILE* file_ = nullptr;
};

// Formats on the logging thread and hands the line to a bounded queue that
// one writer thread empties into the file; a full queue drops the line, so
// logging never waits for the disk.
class NonBlockingFileSink final : public spdlog::sinks::sink {
 public:
  NonBlockingFileSink(std::unique_ptr<DailyFile> file, std::size_t capacity);
  ~NonBlockingFileSink() override;

  void log(const spdlog::details::log_msg& msg) override;
  void flush() override {}
  void set_pattern(const std::string& pattern) override;
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

  // Waits, at most `limit`, until every queued line is written; false on time-out.
  bool drain(std::chrono::milliseconds limit);
  std::size_t dropped() const;

 private:
  struct Shared;
  static void write_lines(const std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> shared_;
  std::mutex formatter_mutex_;
  std::unique_ptr<spdlog::formatter> formatter_;
};

}  // namespace zorvik
