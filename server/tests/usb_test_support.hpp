#pragma once
// Shared pieces of the USB session and watcher tests: a server with a
// recording injector, the log lines of a test, and UI-event waits.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "support/fake_usbmuxd.hpp"
#include "test_server.hpp"
#include "ws_test_client.hpp"
#include "zorvik/core/log.hpp"

namespace zorvik::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30000ms) {
  const auto deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Every log line ("level target: text") while it lives, at debug level.
class LogLines {
 public:
  LogLines() : sink_(std::make_shared<Sink>()) {
    sink_->set_pattern("%l %n: %v");
    configure_log_targets({sink_}, [](std::string_view) { return spdlog::level::debug; });
  }
  ~LogLines() { configure_log_targets({}, [](std::string_view) { return spdlog::level::info; }); }

  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }
  std::size_t count(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& line : lines()) n += line == text;
    return n;
  }
  bool wait_for(const std::string& text, std::chrono::milliseconds limit = 30000ms) const {
    return wait_until([&] { return count(text) > 0; }, limit);
  }
  std::string all() const {
    std::string out;
    for (const auto& line : lines()) out += line + "\n";
    return out;
  }
  // When the `occurrence`th line equal to `text` was written (from 1), if it was.
  std::optional<Clock::time_point> time_of(const std::string& text, std::size_t occurrence = 1) const {
    std::lock_guard lock(sink_->lines_mutex);
    for (std::size_t i = 0; i < sink_->lines.size(); ++i) {
      if (sink_->lines[i] == text && --occurrence == 0) return sink_->times[i];
    }
    return std::nullopt;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    mutable std::mutex lines_mutex;
    std::vector<std::string> lines;
    std::vector<Clock::time_point> times;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      const auto now = Clock::now();
      spdlog::memory_buf_t formatted;
      formatter_->format(msg, formatted);
      std::string line(formatted.data(), formatted.size());
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      std::lock_guard lock(lines_mutex);
      lines.push_back(std::move(line));
      times.push_back(now);
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

// A real server whose injector records every event.
struct UsbServer {
  std::shared_ptr<RecordingInjector> injector;
  TestServer server;

  UsbServer()
      : injector(std::make_shared<RecordingInjector>()), server([&] {
          TestServerOptions options;
          options.injector = injector;
          return options;
        }()) {}

  const AppState& state() const { return server.state(); }
  std::size_t connections() const { return state().connection_count->load(); }
  std::uint64_t pen_owner() const { return state().pen_owner->load(); }
  std::optional<ClientEntry> client(std::uint64_t id) const {
    auto& registry = *state().clients;
    std::lock_guard lock(registry.mutex);
    auto it = registry.entries.find(id);
    if (it == registry.entries.end()) return std::nullopt;
    return it->second;
  }
  std::size_t registered() const {
    auto& registry = *state().clients;
    std::lock_guard lock(registry.mutex);
    return registry.entries.size();
  }

  // UI events until one matches (included) or time runs out.
  std::vector<UiEvent> ui_events_until(const std::function<bool(const UiEvent&)>& stop,
                                       std::chrono::milliseconds timeout = 30000ms) {
    std::vector<UiEvent> seen;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return seen;
      auto event = server.ui_rx().receive_for(left);
      if (!event) return seen;
      seen.push_back(std::move(*event));
      if (stop(seen.back())) return seen;
    }
  }
};

template <class T>
bool is(const UiEvent& e) {
  return std::holds_alternative<T>(e.value);
}

template <class T>
bool has_event(const std::vector<UiEvent>& events, const std::function<bool(const T&)>& match = nullptr) {
  for (const auto& e : events) {
    if (auto* v = std::get_if<T>(&e.value); v && (!match || match(*v))) return true;
  }
  return false;
}

inline std::string pointer_payload(std::uint8_t action, float x, float y, float pressure = 0.5f) {
  PointerFrame frame;
  frame.action = action;
  frame.x = x;
  frame.y = y;
  frame.pressure = pressure;
  std::uint8_t bytes[kPointerFrameSize];
  encode_pointer_frame(frame, bytes);
  return std::string(reinterpret_cast<char*>(bytes), kPointerFrameSize);
}

inline std::string json_frame(const nlohmann::json& message) { return usbtest::tunnel_frame(2, message.dump()); }

}  // namespace zorvik::testing
