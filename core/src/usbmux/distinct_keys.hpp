#pragma once
// Whether a dictionary of a property list holds a key twice, found in work
// in proportion to its keys' code units, whatever their order and encodings
// and however many dictionaries share them: each key is hashed (once, where
// a reader keeps the hash with the text), the hashes are sorted, and only
// keys of one hash are compared whole.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorvik::plist_keys {

// The work of finding keys held twice, for tests that bound it by what the
// keys were charged; a reader given one adds to it.
struct KeyWork {
  std::uint64_t units = 0;  // code units hashed or compared
  std::uint64_t steps = 0;  // comparisons of hashes and of texts, keys put in buckets
};

// A key where it stands in the list: bytes (ASCII, or UTF-8 in an XML list)
// or big-endian UTF-16 units. Two keys are one text when their code units
// are the same, whatever their encodings.
struct KeyText {
  const std::uint8_t* at;
  std::uint64_t units;
  bool utf16;

  std::uint32_t unit(std::uint64_t i) const {
    return utf16 ? static_cast<std::uint32_t>(at[2 * i] << 8 | at[2 * i + 1]) : at[i];
  }
  // As a message shows it: ASCII, anything else as '?'.
  std::string shown() const;
};

// A hash of the key's code units, the same for the same units in either
// encoding. It is a polynomial modulo 2^61 - 1 at a point drawn at random
// once per process: two different keys of at most n units have the same
// hash with a probability of at most about n / 2^61, whatever a sender
// chose them to be.
std::uint64_t key_hash(const KeyText& key, KeyWork* work);

struct HashedKey {
  KeyText text;
  std::uint64_t hash;
};

// The first key, in the order of code units, that `keys` holds more than
// once, or nothing. Reorders `keys`.
std::optional<KeyText> key_held_twice(std::vector<HashedKey>& keys, KeyWork* work);

}  // namespace zorvik::plist_keys
