/*
 * Test helpers for USB sessions. UsbServer starts a real TestServer whose injector records every
 * event, and lets tests read the shared AppState: the connection count, the pen owner, and the
 * client registry (read under the registry's mutex). ui_events_until drains the server's UI
 * channel until a predicate matches or a deadline passes. The free helpers check UI event variants
 * and build pointer and JSON tunnel payloads.
 */
#pragma once
// Shared pieces of the USB session and watcher tests: a server with a
// recording injector and UI-event waits (with the log lines and waits all
// the tests share).
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_usbmuxd.hpp"
#include "support/log_lines.hpp"
#include "support/wait_until.hpp"
#include "test_server.hpp"
#include "ws_test_client.hpp"

namespace zorvik::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::LogLines;
using test::wait_until;

// A real server whose injector records every event, its io_context run by
// `threads` threads.
struct UsbServer {
  // Declared before server. Members initialize in declaration order, so the options lambda reads
  // an injector that already exists; swapping the two would pass an empty pointer.
  std::shared_ptr<RecordingInjector> injector;
  TestServer server;

  explicit UsbServer(int threads = 3)
      : injector(std::make_shared<RecordingInjector>()), server([&] {
          TestServerOptions options;
          options.injector = injector;
          options.threads = threads;
          return options;
        }()) {}

  const AppState& state() const { return server.state(); }
  std::size_t connections() const { return state().connection_count->load(); }
  std::uint64_t pen_owner() const { return state().pen_owner->load(); }
  // Returns a copy made while the lock is held, so the caller keeps nothing that points into the
  // map after it unlocks.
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
      // Recomputed on each turn so the whole call stays within the timeout. With 30000 ms and an
      // event after 10000 ms, the next receive waits at most 20000 ms.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return seen;
      auto event = server.ui_rx().receive_for(left);
      // An empty receive ends the wait and returns the events gathered so far.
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
    // With no match function, any event holding T counts.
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
  // Built with an explicit length, so zero bytes inside the frame are kept.
  return std::string(reinterpret_cast<char*>(bytes), kPointerFrameSize);
}

inline std::string json_frame(const nlohmann::json& message) { return usbtest::tunnel_frame(2, message.dump()); }

}  // namespace zorvik::testing
