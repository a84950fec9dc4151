// The daemon's replies and events as property lists (XML or binary): the
// device list, the Connect result and the id and filter reads of an event.
// Checked: a list that is read nests no deeper than the limit as libplist
// reads it; every listed id comes from a dictionary entry of the list; a
// Connect is accepted exactly when the reply is a dictionary whose "Number"
// is the integer 0, and a refusal names its code. The requests the program
// writes parse back with the values put in.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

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

// Arrays and dictionaries inside one another, counted without recursion.
std::size_t nesting(plist_t root) {
  std::size_t deepest = 0;
  std::vector<std::pair<plist_t, std::size_t>> pending{{root, 0}};
  while (!pending.empty()) {
    const auto [node, above] = pending.back();
    pending.pop_back();
    const plist_type type = plist_get_node_type(node);
    if (type == PLIST_ARRAY) {
      deepest = std::max(deepest, above + 1);
      for (std::uint32_t i = 0; i < plist_array_get_size(node); ++i) {
        pending.emplace_back(plist_array_get_item(node, i), above + 1);
      }
    } else if (type == PLIST_DICT) {
      deepest = std::max(deepest, above + 1);
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        // Values only: libplist's key getter stops the process on a key
        // with a NUL inside.
        plist_t value = nullptr;
        plist_dict_next_item(node, it, nullptr, &value);
        if (!value) break;
        pending.emplace_back(value, above + 1);
      }
      std::free(it);
    }
  }
  return deepest;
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
  ZORVIK_FUZZ_CHECK(nesting(root) <= kPropertyListMaxNesting);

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
  // libplist keeps the low half of a binary 128-bit integer; one beyond the
  // 64-bit range counts as missing here, so a binary "Number" whose low half
  // is 0 may be refused.
  const bool binary = size >= 8 && std::memcmp(data, "bplist00", 8) == 0;
  ZORVIK_FUZZ_CHECK(accepted.ok() == zero || (binary && zero && !accepted.ok()));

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
