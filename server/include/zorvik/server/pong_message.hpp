#pragma once
// The answer to a client's ping, WebSocket or USB alike: records the RTT the
// client reports, then echoes its time stamps with the latency figures.
#include "zorvik/core/client_message.hpp"
#include "zorvik/core/server_message.hpp"
#include "zorvik/server/app_state.hpp"

namespace zorvik {

WsServerMessage make_pong_message(const AppState& state, const WsClientMessage::Ping& ping);

}  // namespace zorvik
