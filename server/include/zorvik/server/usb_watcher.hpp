#pragma once
// Finds iPads on the cable through usbmuxd (the initial list, attach and
// detach events, a rescan every 3 s) and keeps one connect loop running per
// device, which opens a tunnel to the companion app and serves it.
//
// Everything usbmuxd sends (events, device lists, Connect replies) is read
// and parsed on the executor the watcher is spawned on. Tunnel sessions run
// on `sessions`: each on a strand of the next of them in turn, its socket
// moved there, so that a packet that takes long to parse never holds a
// session. With none given, a session runs on its connect loop's strand.
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "zorvik/core/usbmux_stream.hpp"
#include "zorvik/server/app_state.hpp"
#include "zorvik/server/cancel_signal.hpp"
#include "zorvik/server/connection_executors.hpp"
#include "zorvik/server/tracked_devices.hpp"

namespace zorvik {

inline constexpr std::uint16_t kCompanionAppPort = 8766;
inline constexpr std::chrono::seconds kUsbmuxReconnectDelay{5};
inline constexpr std::chrono::seconds kUsbmuxListenRetryDelay{3};
inline constexpr std::chrono::seconds kUsbRescanPeriod{3};
inline constexpr std::chrono::milliseconds kUsbConnectRetryDelay{1500};
inline constexpr int kUsbCode6Limit = 2;

// Never returns; runs until the runtime is dropped. `endpoint` is where
// usbmuxd is (the default everywhere but in tests). A session on one of
// `sessions` holds a strand of the watcher's executor, to wake the connect
// loop waiting for it: the watcher's io_context must outlive theirs.
boost::asio::awaitable<void> watch_usb_devices(AppState state, UsbmuxEndpoint endpoint = {},
                                               ConnectionExecutors sessions = {});

// The connect loop of one device, then its removal from `tracked`, but only
// while the entry is still this task's own (a device attached again
// meanwhile has a new entry that must stay).
boost::asio::awaitable<void> usb_device_task(AppState state, std::shared_ptr<TrackedDevices> tracked,
                                             std::uint32_t device_id, CancelReceiver cancel,
                                             UsbmuxEndpoint endpoint = {}, ConnectionExecutors sessions = {});

// Connects to the app's port again and again, serving each tunnel; returns
// when cancelled or after two "code 6" refusals in a row. Must run on a
// strand: a session served on one of `sessions` hands its end back to it.
boost::asio::awaitable<void> usb_connect_loop(std::uint32_t device_id, AppState state, CancelReceiver cancel,
                                              UsbmuxEndpoint endpoint = {}, ConnectionExecutors sessions = {});

}  // namespace zorvik
