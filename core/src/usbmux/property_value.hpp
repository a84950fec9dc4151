#pragma once
// The values of a parsed property list, whichever form it came in. A value
// is 32 bytes: its kind, one 64-bit field and one block (text, or the items
// of a container), each block exactly as large as what it holds, so a tree
// takes a bounded multiple of what its list counted.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace zorvik::plist_value {

enum class Kind : std::uint8_t {
  Dictionary,
  Array,
  String,
  Integer,
  // An integer beyond the 64-bit range: no reader takes it for a number, so
  // such a value counts as missing rather than as a clamped one.
  WideInteger,
  Real,
  Boolean,
  Data,
  // Seconds since 2001-01-01 00:00:00 UTC, as a double's bits.
  Date,
  Uid,
};

class Value {
 public:
  Value() = default;
  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept = default;

  static Value scalar(Kind kind, std::uint64_t bits) {
    Value value;
    value.kind_ = kind;
    value.bits_ = bits;
    return value;
  }
  // A string or data: its bytes, copied into a block of their size.
  static Value with_text(Kind kind, std::string_view bytes) {
    return with_text_filled(kind, bytes.size(), [&](char* out) { std::memcpy(out, bytes.data(), bytes.size()); });
  }
  // A string or data of `size` bytes, written into its block by `fill`
  // (given the block's first byte).
  template <class Fill>
  static Value with_text_filled(Kind kind, std::size_t size, Fill&& fill) {
    Value value;
    value.kind_ = kind;
    value.bits_ = size;
    if (size > 0) {
      std::shared_ptr<char[]> block = std::make_shared_for_overwrite<char[]>(size);
      fill(block.get());
      value.block_ = std::move(block);
    }
    return value;
  }
  // The same string or data as `other`, sharing its block: a binary list's
  // object read again for another reference costs no second copy.
  static Value sharing_text(const Value& other) {
    Value value;
    value.kind_ = other.kind_;
    value.bits_ = other.bits_;
    value.block_ = other.block_;
    return value;
  }
  // An array of `count` values, or a dictionary of `count` / 2 pairs, key
  // (a string) then value, in document order; moved out of `items`.
  static Value container(Kind kind, Value* items, std::size_t count) {
    Value value = container_of(kind, count);
    for (std::size_t i = 0; i < count; ++i) value.items()[i] = std::move(items[i]);
    return value;
  }
  // The same with `count` items still to be set in place, through items();
  // the block never moves, so a reader may fill it as it goes.
  static Value container_of(Kind kind, std::size_t count) {
    Value value;
    value.kind_ = kind;
    value.bits_ = count;
    if (count > 0) value.block_ = std::make_shared_for_overwrite<Value[]>(count);
    return value;
  }

  Kind kind() const { return kind_; }
  bool is(Kind kind) const { return kind_ == kind; }
  // The integer's bits, the boolean, a real's or date's bits, the uid.
  std::uint64_t bits() const { return bits_; }
  // A string's or data's bytes; empty for every other kind.
  std::string_view text() const {
    if (is_container() || !block_) return {};
    return {static_cast<const char*>(block_.get()), static_cast<std::size_t>(bits_)};
  }
  // The array's elements, or the dictionary's keys and values in turn.
  std::size_t item_count() const { return is_container() ? static_cast<std::size_t>(bits_) : 0; }
  Value* items() const { return is_container() ? static_cast<Value*>(block_.get()) : nullptr; }

  // The value of the pair whose key is `key` (both readers refuse a
  // dictionary holding a key twice): one scan.
  Value* member(std::string_view key) const {
    if (kind_ != Kind::Dictionary) return nullptr;
    for (std::size_t i = 0; i + 1 < bits_; i += 2) {
      if (items()[i].text() == key) return &items()[i + 1];
    }
    return nullptr;
  }

  // Builders of request dictionaries: the pairs are few, so each one added
  // copies the pairs before it.
  void append_pair(Value key, Value item) {
    const std::size_t count = item_count();
    std::shared_ptr<Value[]> grown = std::make_shared_for_overwrite<Value[]>(count + 2);
    for (std::size_t i = 0; i < count; ++i) grown[i] = std::move(items()[i]);
    grown[count] = std::move(key);
    grown[count + 1] = std::move(item);
    block_ = std::move(grown);
    bits_ = count + 2;
  }

 private:
  bool is_container() const { return kind_ == Kind::Dictionary || kind_ == Kind::Array; }

  Kind kind_ = Kind::Boolean;
  std::uint64_t bits_ = 0;  // or the length of the text, or the number of items
  // The text (char[]) or the items (Value[]). A text block is shared only by
  // the copies of one binary object, which one thread reads.
  std::shared_ptr<void> block_;
};
static_assert(sizeof(Value) == 32, "a value is 32 bytes");

// A name or a text as an error message shows it: printable ASCII, cut short.
inline std::string shown(std::string_view text) {
  constexpr std::size_t kLongest = 32;
  std::string out;
  for (const char c : text.substr(0, kLongest)) out.push_back(c >= ' ' && c < 0x7f ? c : '?');
  if (text.size() > kLongest) out += "...";
  return out;
}

}  // namespace zorvik::plist_value
