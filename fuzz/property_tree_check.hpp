#pragma once
// What the property-list readers' fuzz targets check on every tree they
// accept, through the tree's own type: it nests no deeper than 64 levels;
// its values fit in 64 MiB as counted here (128 bytes a value or key and the
// bytes of its text); every dictionary key is a string without a NUL and
// held once; every string is UTF-8. The figures are this file's own, not the
// library's constants, so raising those is a finding. And two trees read
// from the same bytes hold the same values.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.hpp"
#include "usbmux/property_value.hpp"

namespace zorvik::fuzz {

using plist_value::Kind;
using plist_value::Value;

constexpr std::size_t kMaxLevels = 64;
constexpr std::uint64_t kMaxValueBytes = std::uint64_t{64} << 20;
constexpr std::uint64_t kValueBytes = 128;

inline bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra = 0;
    std::uint32_t code = 0;
    if ((c >> 5) == 0x6) {
      extra = 1;
      code = c & 0x1F;
    } else if ((c >> 4) == 0xE) {
      extra = 2;
      code = c & 0x0F;
    } else if ((c >> 3) == 0x1E) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    if (text.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next >> 6) != 0x2) return false;
      code = code << 6 | (next & 0x3F);
    }
    const std::uint32_t least = extra == 1 ? 0x80 : extra == 2 ? 0x800 : 0x10000;
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += 1 + extra;
  }
  return true;
}

// The tree's levels and size, and its rules, without recursion. A text
// that copies of one binary object share is checked for UTF-8 once, so that
// a list whose objects are reached thousands of times is checked in a
// fraction of the time limit.
inline void check_tree(const Value& root) {
  std::uint64_t bytes = 0;
  std::vector<std::pair<const Value*, std::size_t>> pending{{&root, 0}};
  std::set<std::pair<const char*, std::size_t>> utf8_texts;
  while (!pending.empty()) {
    const auto [value, above] = pending.back();
    pending.pop_back();
    bytes += kValueBytes + value->text().size();
    ZORVIK_FUZZ_CHECK(bytes <= kMaxValueBytes);
    const std::string_view text = value->text();
    if (value->is(Kind::String) && utf8_texts.emplace(text.data(), text.size()).second) {
      ZORVIK_FUZZ_CHECK(is_utf8(text));
    }
    if (!value->is(Kind::Array) && !value->is(Kind::Dictionary)) continue;
    ZORVIK_FUZZ_CHECK(above + 1 <= kMaxLevels);
    const Value* items = value->items();
    const std::size_t count = value->item_count();
    if (value->is(Kind::Dictionary)) {
      ZORVIK_FUZZ_CHECK(count % 2 == 0);
      std::set<std::string_view> keys;
      for (std::size_t i = 0; i < count; i += 2) {
        ZORVIK_FUZZ_CHECK(items[i].is(Kind::String));
        ZORVIK_FUZZ_CHECK(items[i].text().find('\0') == std::string_view::npos);
        ZORVIK_FUZZ_CHECK(keys.insert(items[i].text()).second);
      }
    }
    for (std::size_t i = 0; i < count; ++i) pending.emplace_back(items + i, above + 1);
  }
}

// Whether two trees hold the same values, without recursion.
inline bool same_tree(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> pending{{&a, &b}};
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    if (x->kind() != y->kind() || x->text() != y->text() || x->item_count() != y->item_count()) return false;
    const bool container = x->is(Kind::Array) || x->is(Kind::Dictionary);
    if (!container && x->text().empty() && x->bits() != y->bits()) return false;
    for (std::size_t i = 0; i < x->item_count(); ++i) pending.emplace_back(x->items() + i, y->items() + i);
  }
  return true;
}

}  // namespace zorvik::fuzz
