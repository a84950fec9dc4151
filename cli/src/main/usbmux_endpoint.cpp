/*
 * Reads the usbmuxd TCP port from ZORVIK_TEST_USBMUXD_PORT; a whole decimal port from 1 to 65535
 * empties the socket path and sets tcp_port, and anything else returns the endpoint unchanged.
 */
#include "zorvik/cli/usbmux_endpoint.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace zorvik {

UsbmuxEndpoint usbmux_endpoint_from_environment() {
  UsbmuxEndpoint endpoint;
  const char* text = std::getenv("ZORVIK_TEST_USBMUXD_PORT");
  if (!text) return endpoint;
  const std::string_view value(text);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
  // A trailing character fails the end check, so "27015x" falls back to the default endpoint; "0"
  // and "70000" parse but fail the range.
  if (ec != std::errc() || end != value.data() + value.size() || port == 0 || port > 65535) return endpoint;
  endpoint.socket_path.clear();  // an empty path never exists
  endpoint.tcp_port = static_cast<std::uint16_t>(port);
  return endpoint;
}

}  // namespace zorvik
