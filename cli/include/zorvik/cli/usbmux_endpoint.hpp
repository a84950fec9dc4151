#pragma once
#include "zorvik/core/usbmux_stream.hpp"

namespace zorvik {

// The usbmuxd endpoint the program uses. A testing aid only: when
// ZORVIK_TEST_USBMUXD_PORT holds a port number, the daemon is looked for on
// 127.0.0.1 at that port and the Unix socket is not consulted, so that
// end-to-end tests can run a daemon of their own beside other programs.
UsbmuxEndpoint usbmux_endpoint_from_environment();

}  // namespace zorvik
