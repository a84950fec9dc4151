// The binary property-list reader, fed binary lists only (the header is put
// in front of an input that lacks it). Checked: a refusal is an invalid-data
// error with a reason; an accepted tree nests no deeper than 64 levels, its
// values fit in 64 MiB as this target counts them (128 bytes a value or key
// and the bytes of its text), every dictionary key is a string without a NUL
// and held once, every string is UTF-8; and a second read of the same bytes
// gives the same tree. The limits are this target's own figures, not the
// library's constants, so raising those is a finding here. A slow or large
// input is a finding too: run_fuzzer.sh gives this target a low -timeout
// and -rss_limit_mb (options/property_list_binary.options).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.hpp"
#include "usbmux/property_value.hpp"
#include "zorvik/core/property_list.hpp"

using namespace zorvik;
using plist_value::Kind;
using plist_value::Value;

namespace {

constexpr std::size_t kMaxLevels = 64;
constexpr std::uint64_t kMaxValueBytes = std::uint64_t{64} << 20;
constexpr std::uint64_t kValueBytes = 128;

bool is_utf8(std::string_view text) {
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

// The tree's levels and size, and its rules, without recursion.
void check_tree(const Value& root) {
  std::uint64_t bytes = 0;
  std::vector<std::pair<const Value*, std::size_t>> pending{{&root, 0}};
  while (!pending.empty()) {
    const auto [value, above] = pending.back();
    pending.pop_back();
    bytes += kValueBytes + value->text().size();
    ZORVIK_FUZZ_CHECK(bytes <= kMaxValueBytes);
    if (value->is(Kind::String)) ZORVIK_FUZZ_CHECK(is_utf8(value->text()));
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
bool same_tree(const Value& a, const Value& b) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes;
  if (size < 8 || std::memcmp(data, "bplist00", 8) != 0) bytes = "bplist00";
  bytes.append(reinterpret_cast<const char*>(data), size);
  const auto* list = reinterpret_cast<const std::uint8_t*>(bytes.data());
  auto parsed = PropertyList::parse(list, bytes.size());
  if (!parsed) {
    ZORVIK_FUZZ_CHECK(parsed.error().kind == IoErrorKind::InvalidData);
    ZORVIK_FUZZ_CHECK(parsed.error().message.starts_with("binary property list: "));
    return 0;
  }
  check_tree(parsed->value());
  auto again = PropertyList::parse(list, bytes.size());
  ZORVIK_FUZZ_CHECK(again.ok());
  ZORVIK_FUZZ_CHECK(same_tree(parsed->value(), again->value()));
  return 0;
}
