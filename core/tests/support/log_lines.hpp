/*
 * Records every line the log targets write while a LogLines object lives, by routing all targets
 * at debug level to a recording spdlog sink, and reconfigures them with no sinks at info level on
 * destruction. The sink keeps each formatted line with its steady-clock time under its own mutex,
 * so tests can query lines written from other threads.
 */
#pragma once
// Every log target's lines, as "level target: text", while it lives (at
// debug level), with when each was written.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "wait_until.hpp"
#include "zorvik/core/log.hpp"

namespace zorvik::test {

class LogLines {
 public:
  using Clock = std::chrono::steady_clock;

  LogLines() : sink_(std::make_shared<Sink>()) {
    // This pattern gives "level target: text", for example "info net: started", which count and
    // wait_for compare against whole lines.
    sink_->set_pattern("%l %n: %v");
    configure_log_targets({sink_}, [](std::string_view) { return spdlog::level::debug; });
  }
  ~LogLines() { configure_log_targets({}, [](std::string_view) { return spdlog::level::info; }); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }
  std::size_t count(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& line : lines()) n += line == text;
    return n;
  }
  bool wait_for(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    return wait_until([&] { return count(text) > 0; }, limit);
  }
  // Every line, each ended by a line feed.
  std::string all() const {
    std::string out;
    for (const auto& line : lines()) out += line + "\n";
    return out;
  }
  // When the `occurrence`th line equal to `text` was written (from 1), if it was.
  std::optional<Clock::time_point> time_of(const std::string& text, std::size_t occurrence = 1) const {
    std::lock_guard lock(sink_->lines_mutex);
    for (std::size_t i = 0; i < sink_->lines.size(); ++i) {
      // Matches count the occurrence down: with 2, the first match leaves 1 and the second reaches
      // 0 and returns its time.
      if (sink_->lines[i] == text && --occurrence == 0) return sink_->times[i];
    }
    return std::nullopt;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    mutable std::mutex lines_mutex;
    std::vector<std::string> lines;
    std::vector<Clock::time_point> times;

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      const auto now = Clock::now();
      spdlog::memory_buf_t formatted;
      formatter_->format(msg, formatted);
      std::string line(formatted.data(), formatted.size());
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      // This separate mutex lets the query methods read the lines without taking base_sink's own
      // mutex.
      std::lock_guard lock(lines_mutex);
      lines.push_back(std::move(line));
      times.push_back(now);
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace zorvik::test
