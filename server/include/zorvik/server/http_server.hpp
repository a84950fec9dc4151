#pragma once
// The server task: accepts connections on a bound listener and serves HTTP/1.1
// (with WebSocket upgrade) and HTTP/2 without TLS through the router.
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "zorvik/server/router.hpp"

namespace zorvik {

// Spawns the accept loop on the listener's executor and returns at once.
// The task runs until the io_context stops; it has no graceful shutdown.
void run_http_server(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Router> router);

}  // namespace zorvik
