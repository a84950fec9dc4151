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

// A 403 "Forbidden Origin" (and a warn line naming the Host) for a request
// whose Host is not a name that only this machine answers to; nothing for
// a trusted Host or none at all. Guards /ws and /api/shutdown against pages
// of a site whose name was pointed at this machine (DNS rebinding).
std::optional<HttpResponse> refuse_untrusted_host(const HttpRequest& request);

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
