#include "property_list_binary.hpp"

#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "distinct_keys.hpp"
#include "zorvik/core/property_list.hpp"

namespace zorvik {

namespace {

using plist_keys::HashedKey;
using plist_keys::KeyText;
using plist_keys::KeyWork;
using plist_value::Kind;
using plist_value::Value;

constexpr std::size_t kHeader = 8;    // "bplist00"
constexpr std::size_t kTrailer = 32;  // sizes, object count, top object, offset table
constexpr std::size_t kRememberedTextFrom = 64;
constexpr std::size_t kRememberedKeysFrom = 16;

// How a text is read: as a value, as a key to note for the check that its
// dictionary holds it once, or as a key of a dictionary already checked.
enum class KeyUse { None, Noted, Known };

// A big-endian field of `width` bytes (a list may declare up to 255), or
// nothing when it holds 2^64 or more.
std::optional<std::uint64_t> field(const std::uint8_t* at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    if (i + 8 < width) {
      if (at[i] != 0) return std::nullopt;
      continue;
    }
    value = value << 8 | at[i];
  }
  return value;
}

std::uint64_t big_endian(const std::uint8_t* at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = value << 8 | at[i];
  return value;
}

// Whether a date (seconds since 2001-01-01, a double's bits) falls in the
// years 1 to 9999, where calendars, and readers, hold it.
bool is_calendar_date(std::uint64_t bits) {
  double seconds = 0;
  std::memcpy(&seconds, &bits, sizeof seconds);
  constexpr double kYear1 = -63113904000.0;     // 0001-01-01T00:00:00
  constexpr double kLastSecond = 252423993599.0;  // 9999-12-31T23:59:59, whole seconds
  return seconds >= kYear1 && seconds <= kLastSecond;  // false for NaN too
}

std::string hex_byte(std::uint8_t byte) {
  static const char digits[] = "0123456789abcdef";
  return std::string("0x") + digits[byte >> 4] + digits[byte & 0xF];
}

class BinaryReader {
 public:
  // With `build` false the list is only checked: nothing is kept but the
  // open containers, so a list refused for its size costs no memory.
  BinaryReader(const std::uint8_t* data, std::size_t size, bool build, KeyWork* key_work)
      : data_(data), size_(size), build_(build), key_work_(key_work) {
    open_.reserve(kPropertyListMaxNesting);
  }

  IoResult<Value> read() {
    const std::uint8_t* trailer = data_ + size_ - kTrailer;
    offset_size_ = trailer[6];
    ref_size_ = trailer[7];
    count_ = big_endian(trailer + 8, 8);
    const std::uint64_t top = big_endian(trailer + 16, 8);
    table_ = big_endian(trailer + 24, 8);
    const std::uint64_t table_limit = size_ - kTrailer;
    if (offset_size_ == 0 || ref_size_ == 0 || count_ == 0 || top >= count_ || table_ < kHeader ||
        table_ > table_limit || count_ > (table_limit - table_) / offset_size_) {
      return refuse("damaged trailer");
    }
    Value root;
    charged_ = kPropertyListNodeBytes;
    if (!read_object(top, build_ ? &root : nullptr, KeyUse::None)) return refuse(reason_);
    if (!walk()) return refuse(reason_);
    return root;
  }

 private:
  // An array or dictionary whose items are being read.
  struct Open {
    std::uint64_t object;
    const std::uint8_t* refs;
    std::uint64_t pairs_or_values;  // a dictionary's pairs, an array's values
    bool dictionary;
    Value* items;
    std::uint64_t offset;      // where it starts
    bool keys_known = false;   // a dictionary whose keys were found unique before
    std::uint64_t next = 0;    // the next reference: a dictionary's keys come first, then its values
  };

  static IoError refuse(const std::string& why) {
    return IoError{IoErrorKind::InvalidData, "binary property list: " + why};
  }
  bool fail(std::string why) {
    reason_ = std::move(why);
    return false;
  }

  // Builds a value only when building.
  template <class Make>
  static void set(Value* into, Make&& make) {
    if (into) *into = make();
  }

  bool charge(std::uint64_t bytes) {
    charged_ += bytes;
    if (charged_ <= kPropertyListMaxValueBytes) return true;
    return fail("expands beyond " + std::to_string(kPropertyListMaxValueBytes) + " bytes");
  }

  // Reads every item of the open containers, depth first, each reference
  // in full: what one reaches below it is read again for every reference,
  // so the nesting counted is the nesting of the tree.
  bool walk() {
    while (!open_.empty()) {
      Open& parent = open_.back();
      const std::uint64_t refs = parent.dictionary ? 2 * parent.pairs_or_values : parent.pairs_or_values;
      if (parent.next == refs) {
        open_.pop_back();
        continue;
      }
      const std::uint64_t at = parent.next++;
      const auto child = field(parent.refs + at * ref_size_, ref_size_);
      if (!child || *child >= count_) return fail("object reference out of range");
      const bool key = parent.dictionary && at < parent.pairs_or_values;
      const bool check_keys = key && at + 1 == parent.pairs_or_values && !parent.keys_known;
      const std::uint64_t dictionary = parent.offset;
      Value* slot = nullptr;
      if (build_) {
        slot = parent.items + (!parent.dictionary ? at : key ? 2 * at : 2 * (at - parent.pairs_or_values) + 1);
      }
      // `parent` may move once read_object opens a container; a key never does.
      if (!read_object(*child, slot, key ? (parent.keys_known ? KeyUse::Known : KeyUse::Noted) : KeyUse::None)) {
        return false;
      }
      if (check_keys && !unique_keys(dictionary)) return false;
    }
    return true;
  }

  // Whether the keys of the dictionary just read (keys_, each hashed when
  // it was first read) are all different: in work in proportion to what
  // they were charged, however many dictionaries share them. A dictionary of
  // many keys is remembered, and not checked again when another reference
  // reaches it.
  bool unique_keys(std::uint64_t dictionary) {
    if (const auto twice = plist_keys::key_held_twice(keys_, key_work_)) {
      return fail("key \"" + twice->shown() + "\" twice in one dictionary");
    }
    if (keys_.size() >= kRememberedKeysFrom) unique_dictionaries_.insert(dictionary);
    keys_.clear();
    return true;
  }

  // The offset of an object, which must lie among the objects.
  std::optional<std::uint64_t> offset_of(std::uint64_t index) {
    const auto offset = field(data_ + table_ + index * offset_size_, offset_size_);
    if (!offset || *offset < kHeader || *offset >= table_) {
      fail("object offset out of range");
      return std::nullopt;
    }
    return offset;
  }

  // The length or count of the object at `offset` (its marker's low half,
  // or from 15 on an integer object after it); `at` moves past it.
  std::optional<std::uint64_t> length(std::uint8_t marker, std::uint64_t& at, bool text) {
    if ((marker & 0x0F) != 0x0F) return marker & 0x0F;
    if (at >= table_) {
      fail("object runs past the object table");
      return std::nullopt;
    }
    const std::uint8_t count_marker = data_[at];
    if ((count_marker >> 4) != 1 || (count_marker & 0x0F) > 3) {
      fail(text ? "bad length" : "bad element count");
      return std::nullopt;
    }
    const std::uint64_t width = std::uint64_t{1} << (count_marker & 0x0F);
    if (width > table_ - at - 1) {
      fail("object runs past the object table");
      return std::nullopt;
    }
    const std::uint64_t value = big_endian(data_ + at + 1, width);
    at += 1 + width;
    return value;
  }

  // `bytes` bytes from `at` on, all before the offset table.
  bool within(std::uint64_t at, std::uint64_t bytes) {
    if (bytes <= table_ - at) return true;
    return fail("object runs past the object table");
  }

  // Reads object `index` into `*into` (nothing when only checking); an array
  // or dictionary is opened, its items left to the walk.
  bool read_object(std::uint64_t index, Value* into, KeyUse key_use) {
    const auto offset = offset_of(index);
    if (!offset) return false;
    const std::uint8_t marker = data_[*offset];
    const unsigned type = marker >> 4;
    std::uint64_t at = *offset + 1;
    if (key_use != KeyUse::None && type != 0x5 && type != 0x6) return fail("dictionary key that is not a string");
    switch (type) {
      case 0x0:
        if (marker != 0x08 && marker != 0x09) break;
        set(into, [&] { return Value::scalar(Kind::Boolean, marker == 0x09); });
        return true;
      case 0x1: {
        if ((marker & 0x0F) > 4) break;
        const std::uint64_t width = std::uint64_t{1} << (marker & 0x0F);
        if (!within(at, width)) return false;
        if (width < 16) {
          // 1, 2 and 4 bytes unsigned, 8 bytes signed: the same 64 bits.
          set(into, [&] { return Value::scalar(Kind::Integer, big_endian(data_ + at, width)); });
          return true;
        }
        const std::uint64_t high = big_endian(data_ + at, 8);
        const std::uint64_t low = big_endian(data_ + at + 8, 8);
        const bool fits = high == 0 || (high == ~std::uint64_t{0} && (low >> 63) == 1);
        set(into, [&] { return fits ? Value::scalar(Kind::Integer, low) : Value::scalar(Kind::WideInteger, 0); });
        return true;
      }
      case 0x2:
      case 0x3: {
        if (marker != 0x22 && marker != 0x23 && marker != 0x33) break;
        const std::uint64_t width = marker == 0x22 ? 4 : 8;
        if (!within(at, width)) return false;
        std::uint64_t bits = big_endian(data_ + at, width);
        if (width == 4) {
          float single = 0;
          const std::uint32_t narrow = static_cast<std::uint32_t>(bits);
          std::memcpy(&single, &narrow, sizeof single);
          const double real = single;
          std::memcpy(&bits, &real, sizeof bits);
        }
        if (marker == 0x33 && !is_calendar_date(bits)) return fail("date outside the years 1 to 9999");
        set(into, [&] { return Value::scalar(marker == 0x33 ? Kind::Date : Kind::Real, bits); });
        return true;
      }
      case 0x4:
      case 0x5:
      case 0x6:
        return read_text(*offset, at, into, key_use);
      case 0x8: {
        if ((marker & 0x0F) > 7) break;
        const std::uint64_t width = (marker & 0x0F) + 1u;
        if (!within(at, width)) return false;
        set(into, [&] { return Value::scalar(Kind::Uid, big_endian(data_ + at, width)); });
        return true;
      }
      case 0xA:
      case 0xD:
        return open_container(index, *offset, at, into);
      default:
        break;
    }
    return fail("unknown object marker " + hex_byte(marker));
  }

  // Data, ASCII text or UTF-16 (big-endian) text, read as UTF-8: measured
  // and checked first, so that its block is allocated once it is charged.
  // What it takes at least (a byte a unit) is charged before it is
  // measured, the rest after. A large one is remembered by its offset: read
  // again for another reference, it is charged again but neither checked
  // nor copied nor hashed again.
  bool read_text(std::uint64_t offset, std::uint64_t at, Value* into, KeyUse key_use) {
    const std::uint8_t type = data_[offset] >> 4;
    const auto units = length(data_[offset], at, true);
    // The first check keeps the doubling from overflowing.
    if (!units || !within(at, *units) || (type == 0x6 && !within(at, 2 * *units))) return false;
    const std::uint8_t* text = data_ + at;
    const KeyText key{text, *units, type == 0x6};
    const std::uint64_t payload = type == 0x6 ? 2 * *units : *units;
    const bool remembered = payload >= kRememberedTextFrom;
    auto seen = remembered ? texts_.find(offset) : texts_.end();
    if (seen != texts_.end()) {
      if (into) *into = Value::sharing_text(seen->second.value);
      return charge(seen->second.bytes) && note(seen->second, key, key_use);
    }
    Text measured;
    if (!charge(*units) || !measure(type, text, *units, measured) || !charge(measured.bytes - *units)) return false;
    if (into) build_text(type, text, *units, measured.bytes, *into);
    if (!remembered) return note(measured, key, key_use);
    if (into) measured.value = Value::sharing_text(*into);
    return note(texts_.emplace(offset, std::move(measured)).first->second, key, key_use);
  }

  struct Text {
    std::uint64_t bytes = 0;  // as UTF-8
    bool holds_nul = false;
    std::optional<std::uint64_t> hash;  // once it has been read as a key
    Value value;  // when building: the copy later references share
  };

  // Notes a text read (and charged) when it is a key: hashed the first time.
  bool note(Text& text, const KeyText& key, KeyUse key_use) {
    if (key_use == KeyUse::None) return true;
    if (text.holds_nul) return fail("dictionary key holding a NUL");
    if (key_use != KeyUse::Noted) return true;
    if (!text.hash) text.hash = plist_keys::key_hash(key, key_work_);
    keys_.push_back(HashedKey{key, *text.hash});
    return true;
  }

  // Checks a text and measures it as UTF-8.
  bool measure(std::uint8_t type, const std::uint8_t* text, std::uint64_t units, Text& out) {
    if (type == 0x4) {
      out.bytes = units;
      return true;
    }
    if (type == 0x5) {
      for (std::uint64_t i = 0; i < units; ++i) {
        if (text[i] > 0x7F) return fail("ASCII string holding a byte above 0x7f");
        out.holds_nul |= text[i] == 0;
      }
      out.bytes = units;
      return true;
    }
    const auto unit = [&](std::uint64_t i) { return static_cast<std::uint32_t>(text[2 * i] << 8 | text[2 * i + 1]); };
    for (std::uint64_t i = 0; i < units; ++i) {
      const std::uint32_t u = unit(i);
      if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
        out.bytes += 4;
        ++i;
      } else if (u >= 0xD800 && u <= 0xDFFF) {
        return fail("UTF-16 string holding a lone surrogate");
      } else {
        out.holds_nul |= u == 0;
        out.bytes += u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
      }
    }
    return true;
  }

  // The value of a text that measure() passed.
  static void build_text(std::uint8_t type, const std::uint8_t* text, std::uint64_t units, std::uint64_t bytes,
                         Value& into) {
    if (type != 0x6) {
      into = Value::with_text(type == 0x5 ? Kind::String : Kind::Data,
                              std::string_view(reinterpret_cast<const char*>(text), units));
      return;
    }
    const auto unit = [&](std::uint64_t i) { return static_cast<std::uint32_t>(text[2 * i] << 8 | text[2 * i + 1]); };
    into = Value::with_text_filled(Kind::String, bytes, [&](char* out) {
      for (std::uint64_t i = 0; i < units; ++i) {
        std::uint32_t c = unit(i);
        if (c >= 0xD800 && c <= 0xDBFF) c = 0x10000 + ((c - 0xD800) << 10) + (unit(++i) - 0xDC00);
        if (c < 0x80) {
          *out++ = static_cast<char>(c);
        } else if (c < 0x800) {
          *out++ = static_cast<char>(0xC0 | c >> 6);
          *out++ = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
          *out++ = static_cast<char>(0xE0 | c >> 12);
          *out++ = static_cast<char>(0x80 | (c >> 6 & 0x3F));
          *out++ = static_cast<char>(0x80 | (c & 0x3F));
        } else {
          *out++ = static_cast<char>(0xF0 | c >> 18);
          *out++ = static_cast<char>(0x80 | (c >> 12 & 0x3F));
          *out++ = static_cast<char>(0x80 | (c >> 6 & 0x3F));
          *out++ = static_cast<char>(0x80 | (c & 0x3F));
        }
      }
    });
  }

  // An array or dictionary: its items are charged (a node each) and their
  // block allocated now, and filled in place by the walk.
  bool open_container(std::uint64_t index, std::uint64_t offset, std::uint64_t at, Value* into) {
    const std::uint8_t marker = data_[offset];
    const bool dictionary = (marker >> 4) == 0xD;
    const auto count = length(marker, at, false);
    if (!count) return false;
    const std::uint64_t per_item = (dictionary ? 2 : 1) * ref_size_;
    if (*count > (table_ - at) / per_item) return fail("object runs past the object table");
    for (const Open& open : open_) {
      if (open.object == index) return fail("reference loop");
    }
    if (open_.size() == kPropertyListMaxNesting) {
      return fail("nested deeper than " + std::to_string(kPropertyListMaxNesting) + " levels");
    }
    if (dictionary && *count > kPropertyListMaxDictionaryKeys) {
      return fail("more than " + std::to_string(kPropertyListMaxDictionaryKeys) + " keys in one dictionary");
    }
    const std::uint64_t items = (dictionary ? 2 : 1) * *count;
    if (!charge(items * kPropertyListNodeBytes)) return false;
    Value* block = nullptr;
    if (into) {
      *into = Value::container_of(dictionary ? Kind::Dictionary : Kind::Array, static_cast<std::size_t>(items));
      block = into->items();
    }
    Open open{index, data_ + at, *count, dictionary, block, offset};
    open.keys_known = dictionary && unique_dictionaries_.count(offset) != 0;
    open_.push_back(open);
    return true;
  }

  const std::uint8_t* data_;
  std::size_t size_;
  const bool build_;
  KeyWork* const key_work_;  // tests' count of the key check's work, or nothing
  std::size_t offset_size_ = 0;
  std::size_t ref_size_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t table_ = 0;
  std::uint64_t charged_ = 0;
  std::string reason_;
  std::vector<Open> open_;  // the path from the top, at most the nesting limit
  std::vector<HashedKey> keys_;  // of the dictionary whose keys are being read
  // Texts of kRememberedTextFrom bytes or more already read (with their
  // hash once read as a key), and
  // dictionaries of kRememberedKeysFrom keys or more found to hold each
  // once, by offset. Ordered containers, so that no choice of offsets makes
  // a lookup cost more than its logarithm; each entry stands for at least
  // as many bytes of the list.
  std::map<std::uint64_t, Text> texts_;
  std::set<std::uint64_t> unique_dictionaries_;
};

}  // namespace

IoResult<plist_value::Value> read_binary_property_list(const std::uint8_t* data, std::size_t size,
                                                      plist_keys::KeyWork* key_work) {
  if (size < kHeader + kTrailer) return IoError{IoErrorKind::InvalidData, "binary property list: too short"};
  // A list of a few hundred bytes can ask for the whole limit through shared
  // objects, and only the walk can tell: it is checked without keeping
  // anything first, so that a refused list costs no memory, then read.
  auto checked = BinaryReader(data, size, false, key_work).read();
  if (!checked) return checked;
  return BinaryReader(data, size, true, key_work).read();
}

}  // namespace zorvik
