#include "zorvik/server/ws_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace zorvik {

// First cut: keeps the connection open and reads until it ends.
boost::asio::awaitable<void> run_ws_session(WsStream ws, std::string, std::string, AppState, std::uint64_t,
                                            bool) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    buffer.consume(n);
  }
}

}  // namespace zorvik
