#pragma once
// The three requests the program sends to usbmuxd, and the rules for reading
// device entries and events.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "zorvik/core/io_result.hpp"
#include "zorvik/core/property_list.hpp"
#include "zorvik/core/usbmux_stream.hpp"

namespace zorvik {

inline constexpr const char* kUsbmuxClientVersion = "0.7.1";
inline constexpr const char* kUsbmuxProgName = "Zorvik";
// A daemon that takes a request and never answers must not stall the caller
// for ever: the exchange is given up after this long.
inline constexpr std::chrono::milliseconds kUsbmuxReplyLimit{5000};

PropertyList list_devices_request();
PropertyList listen_request();
// The port goes on the wire with its two bytes swapped (8766 as 15906).
PropertyList connect_request(std::uint32_t device_id, std::uint16_t port);

// The entry's own "DeviceID" if it has one (counted or not), else the one in
// its "Properties"; an integer's low 32 bits, anything else counts as missing.
std::optional<std::uint32_t> usbmux_device_id(const PropertyList& entry);
// False only for a "ConnectionType" string that is neither "usb" nor
// "direct" in any letter case.
bool passes_connection_filter(const PropertyList& entry);

// The dictionary entries of a ListDevices reply's "DeviceList" that pass the
// filter and carry an id, in order; empty when the reply has no such list.
std::vector<std::uint32_t> device_ids_in_reply(const PropertyList& reply);
// A Connect reply: done when it is a dictionary whose "Number" is 0, else the
// refusal with the code (-1 when absent or not an integer).
IoResult<Done> connect_reply_result(const PropertyList& reply);

// Both exchanges below run their socket on `executor`: pass the caller's own
// strand. The endpoint is taken by value: a coroutine must not keep a
// reference to a caller's temporary.
//
// Ids of the attached USB devices in the daemon's order, on a connection of
// its own. A reply without a device list gives an empty list.
boost::asio::awaitable<IoResult<std::vector<std::uint32_t>>> list_devices(boost::asio::any_io_executor executor,
                                                                          UsbmuxEndpoint endpoint = {},
                                                                          std::chrono::milliseconds reply_limit = kUsbmuxReplyLimit);

// Turns a fresh connection into a byte tunnel to the device's TCP port.
boost::asio::awaitable<IoResult<UsbmuxStream>> usbmux_connect(boost::asio::any_io_executor executor,
                                                              std::uint32_t device_id, std::uint16_t port,
                                                              UsbmuxEndpoint endpoint = {},
                                                              std::chrono::milliseconds reply_limit = kUsbmuxReplyLimit);

}  // namespace zorvik
