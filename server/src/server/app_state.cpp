/*
 * Builds one AppState: the injector and recorder are moved in, a monitor broadcast and a UI event
 * queue are created, the queue's sender stays in the state while its receiver replaces whatever
 * `ui_rx` held, and the pen owner, connection count and client registry start fresh.
 */
#include "zorvik/server/app_state.hpp"

namespace zorvik {

AppState make_app_state(std::shared_ptr<Injector> injector, std::shared_ptr<LatencyRecorder> recorder,
                        std::uint16_t port, std::optional<UiEventReceiver>& ui_rx) {
  AppState state;
  state.injector = std::move(injector);
  state.recorder = std::move(recorder);
  state.monitor_tx = MonitorBroadcast::create();
  auto queue = make_ui_event_queue();
  state.ui_tx.emplace(std::move(queue.sender));
  ui_rx.emplace(std::move(queue.receiver));
  state.pen_owner = std::make_shared<std::atomic<std::uint64_t>>(0);
  state.connection_count = std::make_shared<std::atomic<std::size_t>>(0);
  state.clients = std::make_shared<ClientRegistry>();
  state.port = port;
  return state;
}

}  // namespace zorvik
