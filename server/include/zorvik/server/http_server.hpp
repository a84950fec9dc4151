#pragma once
// The server task: accepts connections on a bound listener and serves HTTP/1.1
// (with WebSocket upgrade) and HTTP/2 without TLS through the router.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "zorvik/server/connection_executors.hpp"
#include "zorvik/server/router.hpp"

namespace zorvik {

// Limits that keep a misbehaving or stalled client from holding memory or a
// connection for ever.
struct HttpServerOptions {
  // A request (headers and body) must arrive within this time from the moment
  // the server starts waiting for it; an idle keep-alive connection is closed
  // after it as well. Also the limit for an idle HTTP/2 connection.
  std::chrono::milliseconds request_timeout{30'000};
  // Writing one answer must finish within this time.
  std::chrono::milliseconds write_timeout{30'000};
  // Larger than the 2 MiB the API accepts, so the router itself answers 413
  // for bodies just over it; beyond this the server answers 413 and closes.
  std::size_t body_limit = 3 * 1024 * 1024;
  std::uint32_t header_limit = 16 * 1024;
  // Most bytes an HTTP/1.1 connection holds unparsed. A chunk header (with
  // its extensions) and the trailer section are parsed only once whole, and
  // count against neither limit above; this bounds them. Larger than the
  // header limit, so that limit answers first for the request head.
  std::size_t read_buffer_limit = 64 * 1024;
  // HTTP/2: streams open at once on one connection.
  std::uint32_t max_concurrent_streams = 16;
};

// Spawns the accept loop on the listener's executor and returns at once.
// The task runs until the io_context stops; it has no graceful shutdown.
// Each connection runs on a strand of the next of `executors` in turn (of
// the listener's executor when there are none), so any number of threads
// may run each io_context.
void run_http_server(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Router> router,
                     HttpServerOptions options = {}, ConnectionExecutors executors = {});

}  // namespace zorvik
