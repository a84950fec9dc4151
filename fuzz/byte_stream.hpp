#pragma once
// Feeds fuzz bytes to a stream reader through a real connected socket pair:
// the peer writes the bytes in chunks of a given size and then closes, so a
// reader sees short reads, split headers and the end of the stream just as
// it would from a daemon or a device.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "fuzz_check.hpp"

namespace zorvik::fuzz {

using StreamSocket = boost::asio::generic::stream_protocol::socket;

// Runs `reader` on the reading end until it returns; `chunk` is at least 1.
inline void feed_stream(const std::uint8_t* data, std::size_t size, std::size_t chunk,
                        std::function<boost::asio::awaitable<void>(StreamSocket&)> reader) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::local::stream_protocol::socket writer(io), reading(io);
  asio::local::connect_pair(writer, reading);
  auto socket = std::make_shared<StreamSocket>(io, asio::generic::stream_protocol(AF_UNIX, 0), reading.release());

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (std::size_t at = 0; at < size;) {
          const std::size_t n = std::min(chunk, size - at);
          co_await asio::async_write(writer, asio::buffer(data + at, n), asio::use_awaitable);
          at += n;
        }
        writer.shutdown(asio::socket_base::shutdown_send);
      },
      // The reader may stop before taking everything; a refused write is then expected.
      [](std::exception_ptr) {});
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await reader(*socket);
        finished = true;
        boost::system::error_code ignored;
        socket->close(ignored);
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  ZORVIK_FUZZ_CHECK(finished);
}

// The first input byte picks the chunk size (1..256), the rest is the stream.
inline std::size_t chunk_from(std::uint8_t byte) { return std::size_t(byte) + 1; }

}  // namespace zorvik::fuzz
