#pragma once
// The rule both kinds of session draw under, written once: a down claims a
// free pen; while another connection holds it, this connection's pointer
// input is dropped; the owner releases it with up or leave, through its
// watchdog, or when its session ends. Every change of the owner is a
// compare-and-swap, so no connection can release another's pen.
//
// One object per session, used only from that session's strand.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zorvik/core/pointer.hpp"
#include "zorvik/server/app_state.hpp"

namespace zorvik {

class PenOwnership {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kWatchdogPeriod = std::chrono::milliseconds(40);
  static constexpr std::chrono::milliseconds kWatchdogIdleLimit{90};
  static constexpr std::chrono::milliseconds kUiThrottle{33};

  // `state` must outlive this object (the session owns both). The idle
  // limit is the program's 90 ms but for tests that need a pen held longer.
  PenOwnership(const AppState& state, std::uint64_t connection_id,
               std::chrono::milliseconds watchdog_idle_limit = kWatchdogIdleLimit)
      : state_(state), id_(connection_id), watchdog_idle_limit_(watchdog_idle_limit) {}

  // The session's start: nothing drawn, no UI event sent yet.
  void start(Clock::time_point now) { last_pointer_at_ = last_ui_event_at_ = now; }

  // One pointer event, binary or JSON alike: timestamps and claim, the
  // ownership test, injection, release, diagnostics and throttled UI events.
  void on_pointer(const PointerInput& input, std::string_view action_name);

  // A watchdog tick: lifts the pen this connection holds but no longer moves.
  void on_watchdog_tick();

  // The shared end steps: release the pen, count the session out (leave at
  // the last position when it was the last one), the final UI event,
  // unregistering and the benchmark flush. Returns the connection count as
  // it was before this session subtracted its 1.
  std::size_t end_steps();

 private:
  const AppState& state_;
  std::uint64_t id_;
  std::chrono::milliseconds watchdog_idle_limit_;
  Clock::time_point last_pointer_at_{};
  Clock::time_point last_ui_event_at_{};
  // The button the held stroke pressed: the up that lifts it for the client
  // (watchdog, end steps) must release that one, not the left by default.
  std::uint8_t stroke_button_ = 0;
};

}  // namespace zorvik
