#pragma once
// The record every handler and session shares: a small value of shared
// handles and a few plain settings. Copying it copies the handles, never the
// objects behind them.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "zorvik/core/injector.hpp"
#include "zorvik/core/latency_recorder.hpp"
#include "zorvik/server/client_registry.hpp"
#include "zorvik/server/monitor_broadcast.hpp"
#include "zorvik/server/send_limit.hpp"
#include "zorvik/server/ui_event_queue.hpp"

namespace zorvik {

struct AppState {
  std::shared_ptr<Injector> injector;
  std::shared_ptr<LatencyRecorder> recorder;
  std::shared_ptr<MonitorBroadcast> monitor_tx;
  std::shared_ptr<std::atomic<std::uint64_t>> pen_owner;         // 0 = nobody
  std::shared_ptr<std::atomic<std::size_t>> connection_count;
  std::shared_ptr<ClientRegistry> clients;
  std::optional<UiEventSender> ui_tx;
  std::uint16_t port = 8765;
  // How long one send of a WebSocket session may take. The program keeps
  // the default; tests shorten it.
  std::chrono::steady_clock::duration ws_send_limit = kSendLimit;

  // Sends when the queue is present; a failed send is ignored.
  void send_ui(UiEvent event) const {
    if (ui_tx) ui_tx->send(std::move(event));
  }
};

// Builds the state in start-up's order: recorder given, broadcast, queue
// (its receiver returned through ui_rx), atomics at 0, empty registry.
AppState make_app_state(std::shared_ptr<Injector> injector, std::shared_ptr<LatencyRecorder> recorder,
                        std::uint16_t port, std::optional<UiEventReceiver>& ui_rx);

}  // namespace zorvik
