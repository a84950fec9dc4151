// The daemon's replies and events as property lists (XML or binary): the
// device list, the Connect result and the id and filter reads of an event.
// Checked: every listed id comes from a dictionary entry of the list; a
// Connect is accepted exactly when the reply is a dictionary whose "Number"
// is the integer 0, and a refusal names its code. The requests the program
// writes parse back with the values put in.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <plist/plist.h>

#include "fuzz_check.hpp"
#include "zorvik/core/usbmux_client.hpp"

using namespace zorvik;

namespace {

// The id an entry names directly or through its "Properties" (libplist read on its own).
bool entry_may_give(plist_t entry, std::uint32_t id) {
  for (plist_t holder : {entry, plist_dict_get_item(entry, "Properties")}) {
    if (!holder || plist_get_node_type(holder) != PLIST_DICT) continue;
    plist_t value = plist_dict_get_item(holder, "DeviceID");
    if (!value || plist_get_node_type(value) != PLIST_UINT) continue;
    std::uint64_t bits = 0;
    plist_get_uint_val(value, &bits);
    if (static_cast<std::uint32_t>(bits) == id) return true;
  }
  return false;
}

void check_reply(const std::uint8_t* data, std::size_t size) {
  auto parsed = PropertyList::parse(data, size);
  if (!parsed) {
    ZORVIK_FUZZ_CHECK(parsed.error().kind == IoErrorKind::InvalidData);
    return;
  }
  const PropertyList& reply = parsed.value();
  plist_t root = nullptr;
  plist_from_memory(reinterpret_cast<const char*>(data), static_cast<std::uint32_t>(size), &root);
  ZORVIK_FUZZ_CHECK(root != nullptr);

  const auto ids = device_ids_in_reply(reply);
  plist_t list = plist_get_node_type(root) == PLIST_DICT ? plist_dict_get_item(root, "DeviceList") : nullptr;
  if (!list || plist_get_node_type(list) != PLIST_ARRAY) {
    ZORVIK_FUZZ_CHECK(ids.empty());
  } else {
    const std::uint32_t count = plist_array_get_size(list);
    ZORVIK_FUZZ_CHECK(ids.size() <= count);
    // In order: each id comes from a later entry than the one before.
    std::uint32_t next = 0;
    for (const std::uint32_t id : ids) {
      bool found = false;
      while (!found && next < count) {
        plist_t entry = plist_array_get_item(list, next++);
        found = plist_get_node_type(entry) == PLIST_DICT && entry_may_give(entry, id);
      }
      ZORVIK_FUZZ_CHECK(found);
    }
  }

  const auto accepted = connect_reply_result(reply);
  bool zero = false;
  if (plist_get_node_type(root) == PLIST_DICT) {
    plist_t number = plist_dict_get_item(root, "Number");
    if (number && plist_get_node_type(number) == PLIST_UINT) {
      std::uint64_t bits = 1;
      plist_get_uint_val(number, &bits);
      zero = bits == 0;
    }
    if (!accepted) {
      ZORVIK_FUZZ_CHECK(accepted.error().kind == IoErrorKind::ConnectionRefused);
      ZORVIK_FUZZ_CHECK(accepted.error().message.starts_with("usbmuxd Connect returned error code "));
    }
  } else {
    ZORVIK_FUZZ_CHECK(!accepted && accepted.error().kind == IoErrorKind::InvalidData);
  }
  ZORVIK_FUZZ_CHECK(accepted.ok() == zero);

  // An event's reads never fail on odd shapes.
  if (const auto id = usbmux_device_id(reply)) ZORVIK_FUZZ_CHECK(entry_may_give(root, *id));
  (void)passes_connection_filter(reply);
  plist_free(root);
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
