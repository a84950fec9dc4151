/*
 * Shares one injected pen among connected clients through an atomic owner id, where 0 means free.
 * on_pointer claims the pen on Down and forwards input only while this client holds it or nobody
 * does. It releases the pen on Up or Leave, records the event and throttles UI updates.
 * on_watchdog_tick releases a pen whose holder stayed silent too long by injecting a synthetic Up
 * with the stroke's button. end_steps does the same release when a connection ends, and
 * unregisters the client.
 */
#include "zorvik/server/pen_ownership.hpp"

#include <string>

#include "zorvik/server/client_registry.hpp"

namespace zorvik {

namespace {

// duration_cast truncates, so 1.9 ms counts as 1.
long long whole_ms_since(PenOwnership::Clock::time_point then, PenOwnership::Clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count();
}

// from is a copy, so a failed exchange does not leak the observed value. The result tells whether
// this call made the change.
bool compare_and_swap(std::atomic<std::uint64_t>& owner, std::uint64_t from, std::uint64_t to) {
  return owner.compare_exchange_strong(from, to);
}

}  // namespace

void PenOwnership::on_pointer(const PointerInput& input, std::string_view action_name) {
  auto& owner = *state_.pen_owner;
  const auto now = Clock::now();
  const bool draws = input.action == PointerAction::Down || input.action == PointerAction::Move;
  // Before the ownership test, also for input that the test then drops.
  if (draws) last_pointer_at_ = now;
  // Claims the pen only when it is free. A Down from another client while the pen is held leaves
  // the owner unchanged and is dropped below.
  if (input.action == PointerAction::Down) compare_and_swap(owner, 0, id_);

  const std::uint64_t holder = owner.load();
  // With no owner, for example after a Move without a Down, input still reaches the injector.
  if (holder != 0 && holder != id_) return;

  const double inject_us = state_.injector->inject_pointer(input.action, input.button, input.tilt_x, input.tilt_y,
                                                          input.twist, input.x, input.y, input.pressure);
  // Kept so a synthetic Up from the watchdog or end_steps releases the same button.
  if (input.action == PointerAction::Down) stroke_button_ = input.button;
  if (input.action == PointerAction::Up || input.action == PointerAction::Leave) compare_and_swap(owner, id_, 0);
  state_.recorder->record_event(action_name, input.pressure, inject_us);

  if (!state_.ui_tx) return;
  // A fast pen must not flood the window; the end of a stroke always shows.
  if (draws && whole_ms_since(last_ui_event_at_, now) < kUiThrottle.count()) return;
  last_ui_event_at_ = now;
  state_.send_ui(UiEvent{UiEvent::PenActivity{std::string(action_name), input.pressure, input.tilt_x, input.tilt_y}});
  state_.send_ui(UiEvent{UiEvent::Stats{state_.recorder->snapshot_stats()}});
}

void PenOwnership::on_watchdog_tick() {
  auto& owner = *state_.pen_owner;
  if (owner.load() != id_) return;
  // For example, with a 500 ms limit and the last move 480 ms ago, the pen stays held.
  if (whole_ms_since(last_pointer_at_, Clock::now()) < watchdog_idle_limit_.count()) return;
  if (!compare_and_swap(owner, id_, 0)) return;  // released meanwhile by another path
  const auto [x, y] = state_.injector->last_position();
  state_.injector->inject_pointer(PointerAction::Up, stroke_button_, 0, 0, 0, x, y, 0.0f);
  state_.recorder->record_event("up", 0.0f, 0.0);
  if (state_.ui_tx) {
    state_.send_ui(UiEvent{UiEvent::PenActivity{"up", 0.0f, 0, 0}});
    state_.send_ui(UiEvent{UiEvent::Stats{state_.recorder->snapshot_stats()}});
  }
}

std::size_t PenOwnership::end_steps() {
  auto& owner = *state_.pen_owner;
  const bool held = compare_and_swap(owner, id_, 0);
  const auto [x, y] = state_.injector->last_position();
  if (held) state_.injector->inject_pointer(PointerAction::Up, stroke_button_, 0, 0, 0, x, y, 0.0f);
  // fetch_sub returns the count before the decrement, so 1 means this was the last connection.
  // Leave is then injected if nobody holds the pen.
  const std::size_t before = state_.connection_count->fetch_sub(1);
  if (before <= 1 && owner.load() == 0) {
    state_.injector->inject_pointer(PointerAction::Leave, 0, 0, 0, 0, x, y, 0.0f);
  }
  state_.send_ui(UiEvent{UiEvent::PenActivity{"up", 0.0f, 0, 0}});
  unregister_client(state_, id_);
  state_.recorder->flush_csv();
  // Returns the connection count including this one.
  return before;
}

}  // namespace zorvik
