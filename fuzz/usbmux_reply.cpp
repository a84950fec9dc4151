// The daemon's replies and events as property lists (XML or binary): the
// device list, the Connect result and the id and filter reads of an event.
// A binary list is read by libplist behind the program's own check, so
// libplist's reading of the same bytes is the reference. An XML list is read
// by expat into a tree of the program's own, while libplist's XML reader has
// quirks of its own (entities and CDATA left in an integer's text), so XML
// lists are only read here for crashes and for the Connect rule; the XML
// target checks their limits. Checked for binary lists: a list that is read
// nests no deeper than 64 levels as libplist reads it, and its values take libplist no more than 64 MiB as this target
// counts them (its own figures, not the library's constants, so that raising
// those is a finding here); every listed id comes from a dictionary entry of the list; a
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

constexpr std::size_t kMaxLevels = 64;
constexpr std::uint64_t kMaxValueBytes = std::uint64_t{64} << 20;
// What one value or key costs libplist besides its text, at least.
constexpr std::uint64_t kValueBytes = 128;

// The items of an array in order, read with libplist's iterator: indexing
// walks the list from the start on arrays its binary reader built.
std::vector<plist_t> array_items(plist_t array) {
  std::vector<plist_t> items;
  plist_array_iter it = nullptr;
  plist_array_new_iter(array, &it);
  for (;;) {
    plist_t item = nullptr;
    plist_array_next_item(array, it, &item);
    if (!item) break;
    items.push_back(item);
  }
  std::free(it);
  return items;
}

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

struct TreeSize {
  std::size_t nesting = 0;  // arrays and dictionaries inside one another
  std::uint64_t bytes = 0;  // what libplist allocated for the values, at least
};

// The tree libplist built, measured without recursion. Each value is a node
// as the parse counts it, text adds its bytes and a NUL (UTF-8 as libplist
// holds it, up to a NUL for ASCII), data its bytes. A key counts as a node
// and a NUL: libplist's key getter stops the process on a key with a NUL
// inside, so its text is not read.
TreeSize measure(plist_t root) {
  TreeSize size;
  std::vector<std::pair<plist_t, std::size_t>> pending{{root, 0}};
  while (!pending.empty()) {
    const auto [node, above] = pending.back();
    pending.pop_back();
    const plist_type type = plist_get_node_type(node);
    size.bytes += kValueBytes;
    std::uint64_t length = 0;
    if (type == PLIST_STRING) {
      plist_get_string_ptr(node, &length);
      size.bytes += length + 1;
    } else if (type == PLIST_DATA) {
      plist_get_data_ptr(node, &length);
      size.bytes += length;
    } else if (type == PLIST_ARRAY) {
      size.nesting = std::max(size.nesting, above + 1);
      for (plist_t item : array_items(node)) pending.emplace_back(item, above + 1);
    } else if (type == PLIST_DICT) {
      size.nesting = std::max(size.nesting, above + 1);
      size.bytes += std::uint64_t{plist_dict_get_size(node)} * (kValueBytes + 1);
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
  return size;
}

// A big-endian field; one wider than 8 bytes gives its last 8, as libplist reads it.
std::uint64_t read_be(const std::uint8_t* at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = value << 8 | at[i];
  return value;
}

// Whether the "Number" libplist found in the top dictionary of a binary
// list it read is a 128-bit integer beyond the 64-bit range, of which it
// keeps the low half. libplist keeps a dictionary's pairs in the list's
// order, so the position of that value among the dictionary's values names
// the reference to follow in the bytes, whose bounds libplist checked.
bool binary_number_is_wide(const std::uint8_t* data, std::size_t size, plist_t root, plist_t number) {
  std::uint64_t position = 0;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(root, &it);
  for (;;) {
    plist_t value = nullptr;
    plist_dict_next_item(root, it, nullptr, &value);
    ZORVIK_FUZZ_CHECK(value != nullptr);  // it is one of them
    if (value == number) break;
    ++position;
  }
  std::free(it);
  const std::uint8_t* trailer = data + size - 32;
  const std::size_t offset_size = trailer[6];
  const std::size_t ref_size = trailer[7];
  const std::uint64_t table = read_be(trailer + 24, 8);
  const auto offset_of = [&](std::uint64_t index) { return read_be(data + table + index * offset_size, offset_size); };
  std::uint64_t at = offset_of(read_be(trailer + 16, 8));  // the top dictionary
  std::uint64_t pairs = data[at++] & 0x0F;
  if (pairs == 0x0F) {
    const std::size_t width = std::size_t{1} << (data[at] & 0x0F);
    pairs = read_be(data + at + 1, width);
    at += 1 + width;
  }
  const std::uint64_t value = offset_of(read_be(data + at + (pairs + position) * ref_size, ref_size));
  if (data[value] != 0x14 || value + 17 > size) return false;
  const std::uint64_t high = read_be(data + value + 1, 8);
  const std::uint64_t low = read_be(data + value + 9, 8);
  return !(high == 0 || (high == ~std::uint64_t{0} && (low >> 63) == 1));
}

void check_reply(const std::uint8_t* data, std::size_t size) {
  auto parsed = PropertyList::parse(data, size);
  if (!parsed) {
    ZORVIK_FUZZ_CHECK(parsed.error().kind == IoErrorKind::InvalidData);
    return;
  }
  const PropertyList& reply = parsed.value();
  const bool binary = size >= 8 && std::memcmp(data, "bplist00", 8) == 0;
  if (!binary) {
    (void)device_ids_in_reply(reply);
    (void)usbmux_device_id(reply);
    (void)passes_connection_filter(reply);
    const auto accepted = connect_reply_result(reply);
    if (!accepted) {
      ZORVIK_FUZZ_CHECK(accepted.error().kind == (reply.is_dictionary() ? IoErrorKind::ConnectionRefused
                                                                        : IoErrorKind::InvalidData));
    }
    return;
  }
  plist_t root = nullptr;
  plist_from_memory(reinterpret_cast<const char*>(data), static_cast<std::uint32_t>(size), &root);
  ZORVIK_FUZZ_CHECK(root != nullptr);
  const TreeSize tree = measure(root);
  ZORVIK_FUZZ_CHECK(tree.nesting <= kMaxLevels);
  ZORVIK_FUZZ_CHECK(tree.bytes <= kMaxValueBytes);

  const auto ids = device_ids_in_reply(reply);
  plist_t list = plist_get_node_type(root) == PLIST_DICT ? plist_dict_get_item(root, "DeviceList") : nullptr;
  if (!list || plist_get_node_type(list) != PLIST_ARRAY) {
    ZORVIK_FUZZ_CHECK(ids.empty());
  } else {
    const std::vector<plist_t> entries = array_items(list);
    ZORVIK_FUZZ_CHECK(entries.size() == plist_array_get_size(list));
    ZORVIK_FUZZ_CHECK(ids.size() <= entries.size());
    // In order: each id comes from a later entry than the one before.
    std::size_t next = 0;
    for (const std::uint32_t id : ids) {
      bool found = false;
      while (!found && next < entries.size()) {
        plist_t entry = entries[next++];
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
      // A 128-bit integer beyond the 64-bit range counts as missing,
      // whatever its low half.
      zero = bits == 0 && !binary_number_is_wide(data, size, root, number);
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
