// The daemon's replies and events as property lists (XML or binary): the
// device list, the Connect result and the id and filter reads of an event.
// Both forms are read into one tree of the program's own (the reader
// targets check the trees' limits, and a test compares them with a
// standard reader); here the program's reads of that tree are checked
// against the tree as the public API shows it: every listed id comes, in
// order, from a dictionary entry of the list that names it; a Connect is
// accepted exactly when the reply is a dictionary whose "Number" is the
// integer 0, and a refusal names its code. The requests the program writes
// parse back with the values put in.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "zorvik/core/usbmux_client.hpp"

using namespace zorvik;

namespace {

// The low 32 bits of a dictionary's "DeviceID", when it is an integer.
std::optional<std::uint32_t> device_id_in(const PropertyList* holder) {
  if (!holder || !holder->is_dictionary()) return std::nullopt;
  const auto id = holder->member("DeviceID");
  const auto bits = id ? id->as_integer_bits() : std::nullopt;
  if (!bits) return std::nullopt;
  return static_cast<std::uint32_t>(*bits);
}

// Whether an entry names `id` as its own "DeviceID" or in its "Properties".
bool entry_may_give(const PropertyList& entry, std::uint32_t id) {
  if (!entry.is_dictionary()) return false;
  const auto properties = entry.member("Properties");
  return device_id_in(&entry) == id || device_id_in(properties ? &*properties : nullptr) == id;
}

void check_reply(const std::uint8_t* data, std::size_t size) {
  auto parsed = PropertyList::parse(data, size);
  if (!parsed) {
    ZORVIK_FUZZ_CHECK(parsed.error().kind == IoErrorKind::InvalidData);
    return;
  }
  const PropertyList& reply = parsed.value();

  const auto ids = device_ids_in_reply(reply);
  const auto list = reply.is_dictionary() ? reply.member("DeviceList") : std::nullopt;
  if (!list || !list->is_array()) {
    ZORVIK_FUZZ_CHECK(ids.empty());
  } else {
    const std::vector<PropertyList> entries = list->elements();
    ZORVIK_FUZZ_CHECK(ids.size() <= entries.size());
    // In order: each id comes from a later entry than the one before.
    std::size_t next = 0;
    for (const std::uint32_t id : ids) {
      bool found = false;
      while (!found && next < entries.size()) found = entry_may_give(entries[next++], id);
      ZORVIK_FUZZ_CHECK(found);
    }
  }

  const auto accepted = connect_reply_result(reply);
  bool zero = false;
  if (reply.is_dictionary()) {
    if (const auto number = reply.member("Number")) zero = number->as_integer_bits() == std::uint64_t{0};
    if (!accepted) {
      ZORVIK_FUZZ_CHECK(accepted.error().kind == IoErrorKind::ConnectionRefused);
      ZORVIK_FUZZ_CHECK(accepted.error().message.starts_with("usbmuxd Connect returned error code "));
    }
  } else {
    ZORVIK_FUZZ_CHECK(!accepted && accepted.error().kind == IoErrorKind::InvalidData);
  }
  ZORVIK_FUZZ_CHECK(accepted.ok() == zero);

  // An event's reads never fail on odd shapes.
  if (const auto id = usbmux_device_id(reply)) ZORVIK_FUZZ_CHECK(entry_may_give(reply, *id));
  (void)passes_connection_filter(reply);
}

void check_requests(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return;
  std::uint32_t device_id = 0;
  std::uint16_t port = 0;
  std::memcpy(&device_id, data, 4);
  std::memcpy(&port, data + 4, 2);
  auto xml = connect_request(device_id, port).to_xml();
  ZORVIK_FUZZ_CHECK(xml.ok());
  auto back = PropertyList::parse(reinterpret_cast<const std::uint8_t*>(xml->data()), xml->size());
  ZORVIK_FUZZ_CHECK(back.ok());
  ZORVIK_FUZZ_CHECK(usbmux_device_id(back.value()) == device_id);
  const auto wire_port = back->member("PortNumber")->as_integer_bits();
  ZORVIK_FUZZ_CHECK(wire_port == static_cast<std::uint16_t>((port >> 8) | (port << 8)));
  ZORVIK_FUZZ_CHECK(back->member("MessageType")->as_string() == std::string("Connect"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_reply(data, size);
  check_requests(data, size);
  return 0;
}
