// Reads property lists as the program reads them and prints each as one
// line of JSON, for a test that compares them with a standard reader.
// Input (stdin): lists one after another, each a 4-byte little-endian
// length and its bytes. Output (stdout): per list, {"ok": false, "error":
// message} or {"ok": true, "value": V}, where V is
//   {"dict": [[key, V], ...]}   in the list's order, each key as hex of its UTF-8
//   {"array": [V, ...]}
//   {"str": hex of the UTF-8 bytes}   {"data": hex}
//   {"int": the 64 bits, unsigned, in decimal}   {"wide": true}
//   {"real": hex of the double's bits}   {"date": seconds since 2001}
//   {"bool": b}   {"uid": n}
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "usbmux/property_value.hpp"
#include "zorvik/core/property_list.hpp"

namespace {

using zorvik::plist_value::Kind;
using zorvik::plist_value::Value;

std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
  return out;
}

double real_of(std::uint64_t bits) {
  double real = 0;
  std::memcpy(&real, &bits, sizeof real);
  return real;
}

// Nesting is at most 64 levels: recursion is bounded.
nlohmann::json dumped(const Value& value) {
  switch (value.kind()) {
    case Kind::Dictionary: {
      nlohmann::json pairs = nlohmann::json::array();
      for (std::size_t i = 0; i + 1 < value.item_count(); i += 2) {
        pairs.push_back({hex(value.items()[i].text()), dumped(value.items()[i + 1])});
      }
      return {{"dict", pairs}};
    }
    case Kind::Array: {
      nlohmann::json items = nlohmann::json::array();
      for (std::size_t i = 0; i < value.item_count(); ++i) items.push_back(dumped(value.items()[i]));
      return {{"array", items}};
    }
    case Kind::String:
      return {{"str", hex(value.text())}};
    case Kind::Data:
      return {{"data", hex(value.text())}};
    case Kind::Integer:
      return {{"int", std::to_string(value.bits())}};
    case Kind::WideInteger:
      return {{"wide", true}};
    case Kind::Real: {
      std::string bits(8, '\0');
      for (int i = 0; i < 8; ++i) bits[7 - i] = static_cast<char>(value.bits() >> (8 * i));
      return {{"real", hex(bits)}};
    }
    case Kind::Date:
      return {{"date", real_of(value.bits())}};
    case Kind::Boolean:
      return {{"bool", value.bits() != 0}};
    case Kind::Uid:
      return {{"uid", value.bits()}};
  }
  return nullptr;
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  for (;;) {
    unsigned char length_bytes[4];
    if (!std::cin.read(reinterpret_cast<char*>(length_bytes), 4)) break;
    const std::uint32_t length = length_bytes[0] | length_bytes[1] << 8 | length_bytes[2] << 16 |
                                 static_cast<std::uint32_t>(length_bytes[3]) << 24;
    std::string bytes(length, '\0');
    if (!std::cin.read(bytes.data(), length)) return 2;
    auto parsed = zorvik::PropertyList::parse(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    nlohmann::json line;
    if (parsed) {
      line = {{"ok", true}, {"value", dumped(parsed->value())}};
    } else {
      line = {{"ok", false}, {"error", parsed.error().message}};
    }
    std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  }
  return 0;
}
