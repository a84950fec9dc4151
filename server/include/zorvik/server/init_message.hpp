#pragma once
// The first message of every session, WebSocket or USB: the displays, the
// active one, pen support, and where the server can be reached.
#include "zorvik/core/server_message.hpp"
#include "zorvik/server/app_state.hpp"

namespace zorvik {

// Reads the injector and enumerates the interfaces afresh on every call.
WsServerMessage make_init_message(const AppState& state);

}  // namespace zorvik
