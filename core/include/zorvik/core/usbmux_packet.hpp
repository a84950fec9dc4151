#pragma once
// usbmuxd packets: a 16-byte little-endian header and a property-list payload.
#include <cstddef>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "zorvik/core/io_result.hpp"
#include "zorvik/core/property_list.hpp"
#include "zorvik/core/usbmux_stream.hpp"

namespace zorvik {

struct UsbmuxPacket {
  static constexpr std::size_t kHeaderSize = 16;
  static constexpr std::uint32_t kMaxLength = 10 * 1024 * 1024;
  static constexpr std::uint32_t kVersion = 1;
  static constexpr std::uint32_t kPlistMessage = 8;

  std::uint32_t length = 0;  // header included
  std::uint32_t version = kVersion;
  std::uint32_t message = kPlistMessage;
  std::uint32_t tag = 1;
};

// Header then the XML payload, each written in full.
boost::asio::awaitable<IoResult<Done>> write_usbmux_packet(UsbmuxSocket& socket, const PropertyList& request,
                                                           std::uint32_t tag = 1);

// One packet's payload value, XML or binary. A length outside 16..10 MiB is
// refused before anything more is read.
boost::asio::awaitable<IoResult<PropertyList>> read_usbmux_packet(UsbmuxSocket& socket);

}  // namespace zorvik
