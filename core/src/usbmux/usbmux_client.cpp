/*
 * Builds the XML dictionaries sent to usbmuxd and reads its replies. It lists device ids, filtered
 * by connection type, and it asks the daemon to connect to a port on a device. Each exchange opens
 * its own connection, sends one packet with tag 1 and reads one reply. A ReplyDeadline closes the
 * socket if that reply is late, so the pending read fails and its error is reported as a time-out.
 * A successful Connect hands back the same stream for the caller to use.
 */
#include "zorvik/core/usbmux_client.hpp"

#include <cctype>
#include <memory>

#include <boost/asio/steady_timer.hpp>

#include "zorvik/core/usbmux_packet.hpp"

namespace zorvik {

namespace asio = boost::asio;

namespace {

// Every request carries its MessageType plus the client version and program name that the daemon
// gets each time.
PropertyList request(const char* message_type) {
  PropertyList dict = PropertyList::dictionary();
  dict.set_string("MessageType", message_type);
  dict.set_string("ClientVersionString", kUsbmuxClientVersion);
  dict.set_string("ProgName", kUsbmuxProgName);
  return dict;
}

// Only ASCII letters are folded, one byte at a time. A match needs both strings to end together,
// so "USB" matches "usb" but "usb2" does not.
bool equals_ignoring_ascii_case(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i]; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return i == a.size() && !b[i];
}

// Closes the exchange's socket when the reply is overdue; the pending read
// then fails and the exchange reports the time-out.
class ReplyDeadline {
 public:
  // The timer runs on the socket's executor. It holds only a weak_ptr to the socket, so a pending
  // timer does not keep the socket open.
  ReplyDeadline(const std::shared_ptr<UsbmuxSocket>& socket, std::chrono::milliseconds limit)
      : timer_(socket->get_executor()), expired_(std::make_shared<bool>(false)), limit_(limit) {
    timer_.expires_after(limit);
    // `expired` is shared with the handler, so the flag stays valid even if the handler runs after
    // the ReplyDeadline is gone.
    timer_.async_wait([weak = std::weak_ptr<UsbmuxSocket>(socket), expired = expired_](boost::system::error_code ec) {
      // A cancelled wait, as from the destructor, arrives with an error and does nothing.
      if (ec) return;
      *expired = true;
      if (auto s = weak.lock()) {
        boost::system::error_code ignored;
        s->close(ignored);
      }
    });
  }
  // Cancelling when the exchange ends leaves a socket handed back by a successful Connect open for
  // its caller.
  ~ReplyDeadline() { timer_.cancel(); }

  // The error to report: the time-out when it caused the failure.
  IoError explain(IoError error) const {
    // Errors that came before the deadline fired pass through unchanged.
    if (!*expired_) return error;
    return IoError{IoErrorKind::TimedOut,
                   "usbmuxd did not answer within " + std::to_string(limit_.count()) + " ms"};
  }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<bool> expired_;
  std::chrono::milliseconds limit_;
};

}  // namespace

PropertyList list_devices_request() {
  PropertyList dict = request("ListDevices");
  dict.set_integer("kLibUSBMuxVersion", 3);
  return dict;
}

PropertyList listen_request() { return request("Listen"); }

// usbmuxd expects PortNumber as the port's bytes swapped. Port 8765 (0x223d) is sent as 0x3d22,
// which is 15650.
PropertyList connect_request(std::uint32_t device_id, std::uint16_t port) {
  PropertyList dict = request("Connect");
  dict.set_integer("DeviceID", device_id);
  // The daemon takes the port in network byte order read as a little-endian number.
  const std::uint16_t swapped = static_cast<std::uint16_t>((port >> 8) | (port << 8));
  dict.set_integer("PortNumber", swapped);
  return dict;
}

// A DeviceID at the top of the entry wins. The code looks inside Properties only when the top
// level has none.
std::optional<std::uint32_t> usbmux_device_id(const PropertyList& entry) {
  auto own = entry.member("DeviceID");
  if (!own) {
    auto properties = entry.member("Properties");
    if (!properties) return std::nullopt;
    own = properties->member("DeviceID");
    if (!own) return std::nullopt;
  }
  const auto bits = own->as_integer_bits();
  if (!bits) return std::nullopt;
  // The cast keeps the low 32 bits, so an integer of 0x100000005 gives id 5.
  return static_cast<std::uint32_t>(*bits);
}

bool passes_connection_filter(const PropertyList& entry) {
  const auto properties = entry.member("Properties");
  // The filter lets an entry through unless Properties has a ConnectionType that is a string other
  // than "usb" or "direct". A missing or non-dictionary Properties passes, and so does a type that
  // is missing or not a string.
  if (!properties || !properties->is_dictionary()) return true;
  const auto type = properties->member("ConnectionType");
  if (!type) return true;
  const auto text = type->as_string();
  if (!text) return true;
  return equals_ignoring_ascii_case(*text, "usb") || equals_ignoring_ascii_case(*text, "direct");
}

std::vector<std::uint32_t> device_ids_in_reply(const PropertyList& reply) {
  std::vector<std::uint32_t> ids;
  const auto list = reply.member("DeviceList");
  // A reply with no array under DeviceList yields an empty list rather than an error.
  if (!list || !list->is_array()) return ids;
  for (const PropertyList& entry : list->elements()) {
    // Entries that are not dictionaries, or fail the filter, or have no readable id are skipped
    // without a word.
    if (!entry.is_dictionary() || !passes_connection_filter(entry)) continue;
    if (const auto id = usbmux_device_id(entry)) ids.push_back(*id);
  }
  return ids;
}

IoResult<Done> connect_reply_result(const PropertyList& reply) {
  if (!reply.is_dictionary()) return IoError{IoErrorKind::InvalidData, "Invalid response from usbmuxd"};
  // A missing Number, or one that is not an integer, stays -1, so it is refused as "error code -1"
  // and not taken as success.
  std::int64_t number = -1;
  if (const auto value = reply.member("Number")) {
    if (const auto bits = value->as_integer_bits()) number = static_cast<std::int64_t>(*bits);
  }
  if (number != 0) {
    return IoError{IoErrorKind::ConnectionRefused, "usbmuxd Connect returned error code " + std::to_string(number)};
  }
  return Done{};
}

asio::awaitable<IoResult<std::vector<std::uint32_t>>> list_devices(asio::any_io_executor executor,
                                                                   UsbmuxEndpoint endpoint,
                                                                   std::chrono::milliseconds reply_limit) {
  auto stream = co_await connect_usbmuxd(executor, endpoint);
  if (!stream) co_return stream.error();
  auto& socket = *stream->socket;
  // The deadline is set only after the connection is made, so it times the request and the reply,
  // not the connect.
  ReplyDeadline deadline(stream->socket, reply_limit);
  // Named before the co_await: temporaries inside an awaited expression are
  // not safe with every compiler.
  const PropertyList request = list_devices_request();
  // The request is written with tag 1. The reply's tag is not checked.
  auto wrote = co_await write_usbmux_packet(socket, request, 1);
  if (!wrote) co_return deadline.explain(wrote.error());
  auto reply = co_await read_usbmux_packet(socket);
  if (!reply) co_return deadline.explain(reply.error());

  co_return device_ids_in_reply(reply.value());
}

asio::awaitable<IoResult<UsbmuxStream>> usbmux_connect(asio::any_io_executor executor, std::uint32_t device_id,
                                                       std::uint16_t port, UsbmuxEndpoint endpoint,
                                                       std::chrono::milliseconds reply_limit) {
  auto stream = co_await connect_usbmuxd(executor, endpoint);
  if (!stream) co_return stream.error();
  auto& socket = *stream->socket;
  ReplyDeadline deadline(stream->socket, reply_limit);
  const PropertyList request = connect_request(device_id, port);
  auto wrote = co_await write_usbmux_packet(socket, request, 1);
  if (!wrote) co_return deadline.explain(wrote.error());
  auto reply = co_await read_usbmux_packet(socket);
  if (!reply) co_return deadline.explain(reply.error());
  const auto accepted = connect_reply_result(reply.value());
  // A refusal comes straight from the reply, so it is returned without explain(): the deadline did
  // not cause it.
  if (!accepted) co_return accepted.error();
  // The stream is moved out still connected. It is now a tunnel to the device's port.
  co_return std::move(stream).value();
}

}  // namespace zorvik
