#pragma once
// The companion app on one iPad, over the tunnel the connect loop opened:
// tunnel frames of pointer input and JSON messages, served like a WebSocket
// client under the same pen ownership rule.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "zorvik/core/server_message.hpp"
#include "zorvik/core/tunnel_frame.hpp"
#include "zorvik/core/usbmux_stream.hpp"
#include "zorvik/server/app_state.hpp"
#include "zorvik/server/cancel_signal.hpp"
#include "zorvik/server/monitor_broadcast.hpp"
#include "zorvik/server/pen_ownership.hpp"
#include "zorvik/server/send_guard.hpp"

namespace zorvik {

inline constexpr std::chrono::seconds kUsbInactivityLimit{60};
inline constexpr std::size_t kUsbOutgoingCapacity = 32;
inline constexpr const char* kUsbDeviceName = "iPad";
inline constexpr const char* kUsbLabel = "\xE2\x9A\xA1 Direct USB Cable";

// What the session hands to its writer task: at most 32 messages, and the
// wake-ups both ways. Used only on the session's strand.
struct UsbOutgoingQueue;

// How long a session waits on its app, and how long its pen watchdog lets
// a held pen rest. The program always uses the defaults; tests shorten them
// rather than wait a minute, or lengthen the watchdog's so that only the
// path under test can lift a pen.
struct UsbSessionLimits {
  std::chrono::steady_clock::duration inactivity = kUsbInactivityLimit;
  // A write the app takes nothing of for this long ends the writer, and
  // with it the session (the send guard both kinds of session share).
  std::chrono::steady_clock::duration send = kSendLimit;
  std::chrono::milliseconds watchdog_idle = PenOwnership::kWatchdogIdleLimit;
};

// Must run on a strand that is also the tunnel socket's executor; returns
// once the session has ended and its end steps are done.
boost::asio::awaitable<void> run_usb_session(UsbmuxStream tunnel, AppState state, std::uint64_t connection_id,
                                             CancelReceiver cancel, UsbSessionLimits limits = {});

// Writes the queued messages and every display change to the tunnel until
// a write fails or takes longer than `send_limit`, it is aborted, or both
// sources are gone.
boost::asio::awaitable<void> usb_session_writer(std::shared_ptr<UsbOutgoingQueue> queue, MonitorReceiver monitor,
                                                std::shared_ptr<TunnelWriteHalf> write_half,
                                                std::chrono::steady_clock::duration send_limit = kSendLimit);

}  // namespace zorvik
