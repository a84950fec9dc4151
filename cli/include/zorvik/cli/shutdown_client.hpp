#pragma once
// `zorvik --shutdown`: asks the instance on a local port to stop, with plain
// blocking sockets, before anything else of the program has started.
#include <chrono>
#include <cstdint>
#include <string>

namespace zorvik {

inline constexpr std::chrono::milliseconds kShutdownConnectTimeout{500};
inline constexpr std::chrono::milliseconds kShutdownReadTimeout{500};
inline constexpr std::chrono::milliseconds kShutdownSuccessPause{200};

// The limits of one exchange; the program always uses these defaults.
struct ShutdownTimeouts {
  std::chrono::milliseconds connect = kShutdownConnectTimeout;
  std::chrono::milliseconds read = kShutdownReadTimeout;
};

std::string shutdown_request_bytes(std::uint16_t port);

// One exchange with 127.0.0.1:port; true when the reply's first 128 bytes
// contain "200 OK".
bool shutdown_exchange(std::uint16_t port, ShutdownTimeouts timeouts = {});

// Runs the exchange, prints the outcome and ends the process: 0 on success, 1 otherwise.
[[noreturn]] void send_shutdown_request(std::uint16_t port);

}  // namespace zorvik
