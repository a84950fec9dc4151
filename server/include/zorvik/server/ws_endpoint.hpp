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

// The client's address text: the peer's IP address when known, else the
// first item of "x-forwarded-for", else "127.0.0.1".
std::string client_address(const HttpRequest& request, const ConnectionInfo& info);

// The first description of a client, by its address text.
struct AddressClass {
  std::string device;
  bool is_usb = false;
};
AddressClass address_class(std::string_view address);

}  // namespace zorvik
