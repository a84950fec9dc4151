// TEMPORARY stand-in until the WebSocket endpoint lands on main; that
// version replaces this file whole at merge.
#include "zorvik/server/ws_endpoint.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

namespace zorvik {

HandlerResult ws_upgrade(const AppState&, const HttpRequest&, const ConnectionInfo&) {
  HttpResponse response;
  response.version(11);
  response.result(boost::beast::http::status::service_unavailable);
  response.set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
  response.body() = "WebSocket endpoint not built yet";
  response.prepare_payload();
  return response;
}

}  // namespace zorvik
