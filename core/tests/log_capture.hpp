/*
 * Captures the log output of every target as text for tests. Constructing LogCapture routes all
 * log targets to one in-memory sink at debug level with a "level name: message" pattern.
 * Destroying it reconfigures the targets with no sinks at info level. Copying is disabled, and
 * text() returns a snapshot of everything written so far.
 */
#pragma once
// Captures every log target's lines as "level target: message" for a test.
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

#include "zorvik/core/log.hpp"

namespace zorvik::test {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) {
    sink_->set_pattern("%l %n: %v");
    configure_log_targets({sink_}, [](std::string_view) { return spdlog::level::debug; });
  }
  ~LogCapture() { configure_log_targets({}, [](std::string_view) { return spdlog::level::info; }); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const {
    std::lock_guard lock(sink_->text_mutex);
    return sink_->text;
  }

 private:
  // base_sink already locks its own mutex around sink_it_. text_mutex separately guards text so
  // that text() can read it from another thread.
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    std::mutex text_mutex;
    std::string text;

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t formatted;
      formatter_->format(msg, formatted);
      std::lock_guard lock(text_mutex);
      text.append(formatted.data(), formatted.size());
    }
    // Nothing is buffered outside text, so flushing has nothing to do.
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace zorvik::test
