/*
 * Opens the connection to usbmuxd. If anything exists at the endpoint's socket path, it connects
 * there over a local stream socket. Otherwise it connects over TCP to the loopback address at the
 * endpoint's port. io_error_from turns socket errors into the IoError kinds the usbmux code
 * reports.
 */
#include "zorvik/core/usbmux_stream.hpp"

#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zorvik {

namespace asio = boost::asio;

// End of stream becomes UnexpectedEof and a refused connection becomes ConnectionRefused. Every
// other error is reported as Os with the system's message.
IoError io_error_from(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return IoError{IoErrorKind::UnexpectedEof, "early eof"};
  if (ec == asio::error::connection_refused) return IoError{IoErrorKind::ConnectionRefused, ec.message()};
  return IoError{IoErrorKind::Os, ec.message()};
}

asio::awaitable<IoResult<UsbmuxStream>> connect_usbmuxd(asio::any_io_executor executor,
                                                        UsbmuxEndpoint endpoint) {
  constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
  auto socket = std::make_shared<UsbmuxSocket>(executor);
  struct stat info {};
  // Any kind of entry at the path means the daemon is meant to be there.
  if (::lstat(endpoint.socket_path.c_str(), &info) == 0) {
    const asio::local::stream_protocol::endpoint path(endpoint.socket_path);
    // A failure on the path is reported as it is: the code does not fall back to TCP.
    auto [ec] = co_await socket->async_connect(UsbmuxSocket::endpoint_type(path), kAwait);
    if (ec) co_return io_error_from(ec);
    co_return UsbmuxStream{socket, true};
  }
  // TCP is used only when lstat finds nothing at the path, for whatever reason lstat fails.
  const asio::ip::tcp::endpoint tcp(asio::ip::address_v4::loopback(), endpoint.tcp_port);
  auto [ec] = co_await socket->async_connect(UsbmuxSocket::endpoint_type(tcp), kAwait);
  if (ec) co_return io_error_from(ec);
  boost::system::error_code ignored;  // small packets go out at once; failing that is harmless
  socket->set_option(asio::ip::tcp::no_delay(true), ignored);
  // The flag is true for the local socket and false for TCP.
  co_return UsbmuxStream{socket, false};
}

}  // namespace zorvik
