#pragma once
// One WebSocket client from the completed upgrade until the connection ends.
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "zorvik/server/app_state.hpp"

namespace zorvik {

using WsStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// Runs on the stream's executor, which must be a strand: sends init,
// registers the client, serves the socket, the timers and the monitor
// changes, and runs the end steps once when the connection ends.
boost::asio::awaitable<void> run_ws_session(WsStream ws, std::string device, std::string label,
                                            AppState state, std::uint64_t connection_id, bool is_usb);

}  // namespace zorvik
