#pragma once
// The values of a parsed property list, whichever form it came in. A value
// is 32 bytes: its kind, one 64-bit field and one block of its own (text or
// the items of a container), each block exactly as large as what it holds,
// so a tree takes a bounded multiple of what its list counted.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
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
  // A string, data or date: its bytes, copied into a block of their size.
  static Value with_text(Kind kind, std::string_view bytes) {
    Value value;
    value.kind_ = kind;
    value.bits_ = bytes.size();
    if (!bytes.empty()) {
      value.text_.reset(new char[bytes.size()]);
      std::memcpy(value.text_.get(), bytes.data(), bytes.size());
    }
    return value;
  }
  // An array of `count` values, or a dictionary of `count` / 2 pairs, key
  // (a string) then value, in document order; moved out of `items`.
  static Value container(Kind kind, Value* items, std::size_t count) {
    Value value;
    value.kind_ = kind;
    value.bits_ = count;
    if (count > 0) {
      value.items_.reset(new Value[count]);
      for (std::size_t i = 0; i < count; ++i) value.items_[i] = std::move(items[i]);
    }
    return value;
  }

  Kind kind() const { return kind_; }
  bool is(Kind kind) const { return kind_ == kind; }
  // The integer's bits, the boolean, a real's or date's bits, the uid.
  std::uint64_t bits() const { return bits_; }
  std::string_view text() const { return {text_.get(), is_container() ? 0 : static_cast<std::size_t>(bits_)}; }
  // The array's elements, or the dictionary's keys and values in turn.
  std::size_t item_count() const { return is_container() ? static_cast<std::size_t>(bits_) : 0; }
  Value* items() const { return items_.get(); }

  // The value of the first pair whose key is `key` (the first, as libplist
  // gives for a binary dictionary holding a key twice): one scan.
  Value* member(std::string_view key) const {
    if (kind_ != Kind::Dictionary) return nullptr;
    for (std::size_t i = 0; i + 1 < bits_; i += 2) {
      if (items_[i].text() == key) return &items_[i + 1];
    }
    return nullptr;
  }

  // Builders of request dictionaries: the pairs are few, so each one added
  // copies the pairs before it.
  void append_pair(Value key, Value item) {
    const std::size_t count = item_count();
    std::unique_ptr<Value[]> grown(new Value[count + 2]);
    for (std::size_t i = 0; i < count; ++i) grown[i] = std::move(items_[i]);
    grown[count] = std::move(key);
    grown[count + 1] = std::move(item);
    items_ = std::move(grown);
    bits_ = count + 2;
  }

 private:
  bool is_container() const { return kind_ == Kind::Dictionary || kind_ == Kind::Array; }

  Kind kind_ = Kind::Boolean;
  std::uint64_t bits_ = 0;  // or the length of the text, or the number of items
  std::unique_ptr<char[]> text_;
  std::unique_ptr<Value[]> items_;
};

}  // namespace zorvik::plist_value
