#include "zorvik/server/init_message.hpp"

#include <utility>

#include "zorvik/server/lan_address.hpp"

namespace zorvik {

WsServerMessage make_init_message(const AppState& state) {
  const LanAddresses lan = pick_lan_addresses();
  WsServerMessage::Init init;
  init.monitors = state.injector->list_displays();
  init.active_monitor = state.injector->active_display();
  init.has_pt_pen = state.injector->has_pt_pen();
  init.server_wifi_ip = lan.wifi_ip;
  init.server_port = state.port;
  return WsServerMessage{std::move(init)};
}

}  // namespace zorvik
