#pragma once
// One WebSocket client from the completed upgrade until the connection ends.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "zorvik/server/app_state.hpp"
#include "zorvik/server/http_types.hpp"
#include "zorvik/server/ws_scanning_stream.hpp"

namespace zorvik {

using WsStream = boost::beast::websocket::stream<WsScanningStream>;

// Runs on the stream's executor, which must be a strand (or an io_context
// run by one thread): completes the handshake answering `upgrade`, then
// sends init, registers the client, serves the socket, the timers and the
// monitor changes, and runs the end steps once when the connection ends.
// `held` (the connection's admission slot) is kept until then. A client
// that leaves during the handshake ends it with none of these steps.
boost::asio::awaitable<void> run_ws_session(WsStream ws, HttpRequest upgrade, std::string device,
                                            std::string label, AppState state, std::uint64_t connection_id,
                                            bool is_usb, std::shared_ptr<const void> held);

// A session keeps at most this much read buffer between messages: a larger
// message (up to the message limit) grows it only until it is handled.
inline constexpr std::size_t kWsKeptReadBufferBytes = 2048;

// The read-buffer bytes held by all live WebSocket sessions between their
// messages; for diagnostics and tests.
std::size_t ws_read_buffer_bytes_held();

}  // namespace zorvik
