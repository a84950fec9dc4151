#pragma once
// One byte-stream connection to usbmuxd: its Unix socket when that path
// exists, else loopback TCP.
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>

#include "zorvik/core/io_result.hpp"

namespace zorvik {

// Where the daemon is. The defaults are the only endpoint the program uses;
// tests construct other ones to reach a daemon of their own.
struct UsbmuxEndpoint {
  std::string socket_path = "/var/run/usbmuxd";
  std::uint16_t tcp_port = 27015;  // on 127.0.0.1
};

using UsbmuxSocket = boost::asio::generic::stream_protocol::socket;

// Shared so that a tunnel's reading and writing tasks can both hold it;
// each use stays on one strand. Dropping the last handle closes it.
struct UsbmuxStream {
  std::shared_ptr<UsbmuxSocket> socket;
  bool is_unix = false;
};

// The Unix socket when the path exists (any kind of entry, and no fall-back
// when its connect fails), else 127.0.0.1 with no-delay. No time limit.
boost::asio::awaitable<IoResult<UsbmuxStream>> connect_usbmuxd(boost::asio::any_io_executor executor,
                                                               UsbmuxEndpoint endpoint = {});

// The error of a failed system call as an IoError.
IoError io_error_from(const boost::system::error_code& ec);

}  // namespace zorvik
