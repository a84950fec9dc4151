#pragma once
// Property lists written byte by byte, for the shapes no ordinary writer
// produces: nesting far beyond any real message, binary objects shared
// between containers or referred to thousands of times, integers that do
// not fit in 64 bits.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zorvik::usbtest {

// `value` as `width` big-endian bytes (zeros before the last 8).
inline std::string big_endian(std::uint64_t value, std::size_t width) {
  std::string out(width, '\0');
  for (std::size_t i = 0; i < width && i < 8; ++i) out[width - 1 - i] = static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}

// A binary list ("bplist00") of the given objects, each already encoded with
// object references of `ref_size` bytes; object 0 is the top one.
inline std::string binary_plist(const std::vector<std::string>& objects, std::uint8_t ref_size = 4,
                                std::uint8_t offset_size = 4) {
  std::string out = "bplist00";
  std::vector<std::uint64_t> offsets;
  for (const auto& object : objects) {
    offsets.push_back(out.size());
    out += object;
  }
  const std::uint64_t table = out.size();
  for (const auto offset : offsets) out += big_endian(offset, offset_size);
  out += std::string(6, '\0');
  out.push_back(static_cast<char>(offset_size));
  out.push_back(static_cast<char>(ref_size));
  out += big_endian(objects.size(), 8);
  out += big_endian(0, 8);  // the top object
  out += big_endian(table, 8);
  return out;
}

// Encoded objects for binary_plist.
inline std::string bplist_ref(std::uint64_t index) { return big_endian(index, 4); }
// An object's marker with its element count or length: in the marker below
// 15, as a 4-byte integer object after it from 15 on.
inline std::string bplist_marker(unsigned type, std::uint64_t count) {
  if (count < 15) return std::string(1, static_cast<char>(type << 4 | count));
  return std::string(1, static_cast<char>(type << 4 | 0x0F)) + '\x12' + big_endian(count, 4);
}
inline std::string bplist_array(const std::vector<std::uint64_t>& refs) {
  std::string out = bplist_marker(0xA, refs.size());
  for (const auto ref : refs) out += bplist_ref(ref);
  return out;
}
inline std::string bplist_dict(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& pairs) {
  std::string out = bplist_marker(0xD, pairs.size());
  for (const auto& pair : pairs) out += bplist_ref(pair.first);
  for (const auto& pair : pairs) out += bplist_ref(pair.second);
  return out;
}
inline std::string bplist_ascii(const std::string& text) { return bplist_marker(0x5, text.size()) + text; }
// UTF-16 text of `units` copies of one code unit.
inline std::string bplist_utf16(std::uint16_t unit, std::size_t units) {
  std::string out = bplist_marker(0x6, units);
  for (std::size_t i = 0; i < units; ++i) out += big_endian(unit, 2);
  return out;
}
// UTF-16 text of the code units of `ascii`.
inline std::string bplist_utf16_of(const std::string& ascii) {
  std::string out = bplist_marker(0x6, ascii.size());
  for (const char c : ascii) out += big_endian(static_cast<unsigned char>(c), 2);
  return out;
}
inline std::string bplist_data(const std::string& bytes) { return bplist_marker(0x4, bytes.size()) + bytes; }
inline std::string bplist_int(std::uint8_t value) { return std::string(1, '\x10') + static_cast<char>(value); }
// A 128-bit integer as its two 64-bit halves.
inline std::string bplist_int128(std::uint64_t high, std::uint64_t low) {
  return std::string(1, '\x14') + big_endian(high, 8) + big_endian(low, 8);
}

// `depth` arrays inside one another, the innermost empty.
inline std::string deep_xml_plist(std::size_t depth) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">";
  out.reserve(out.size() + depth * 15 + 8);
  for (std::size_t i = 0; i < depth; ++i) out += "<array>";
  for (std::size_t i = 0; i < depth; ++i) out += "</array>";
  return out + "</plist>\n";
}

// An array of `references` one-byte references to one ASCII string of
// `length` bytes: each reference costs the parser a copy of the string.
inline std::string shared_string_plist(std::size_t references, std::size_t length) {
  return binary_plist({bplist_marker(0xA, references) + std::string(references, '\x01'),
                       bplist_ascii(std::string(length, 'A'))},
                      1);
}

inline std::string deep_binary_plist(std::size_t depth) {
  std::vector<std::string> objects;
  objects.reserve(depth);
  for (std::size_t i = 0; i + 1 < depth; ++i) objects.push_back(bplist_array({i + 1}));
  objects.push_back(bplist_array({}));
  return binary_plist(objects);
}

// A usbmuxd packet around `payload`, as the hex text the test daemon takes.
inline std::string usbmux_packet_hex(const std::string& payload, std::uint32_t tag = 1) {
  std::string packet;
  for (const std::uint32_t field : {static_cast<std::uint32_t>(16 + payload.size()), 1u, 8u, tag}) {
    for (int i = 0; i < 4; ++i) packet.push_back(static_cast<char>((field >> (8 * i)) & 0xff));
  }
  packet += payload;
  static const char* const digits = "0123456789abcdef";
  std::string hex;
  hex.reserve(packet.size() * 2);
  for (const unsigned char ch : packet) {
    hex.push_back(digits[ch >> 4]);
    hex.push_back(digits[ch & 0xf]);
  }
  return hex;
}

}  // namespace zorvik::usbtest
