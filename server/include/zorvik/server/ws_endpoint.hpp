#pragma once
// GET /ws: the origin check and the hand-over to the WebSocket session.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zorvik/server/app_state.hpp"
#include "zorvik/server/http_types.hpp"

namespace zorvik {

// Validates the upgrade request, checks its Origin, and either answers 403
// or hands the connection to run_ws_session.
HandlerResult ws_upgrade(const AppState& state, const HttpRequest& request, const ConnectionInfo& info);

}  // namespace zorvik
