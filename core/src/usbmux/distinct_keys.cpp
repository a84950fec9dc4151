#include "distinct_keys.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <random>

#include "property_value.hpp"

namespace zorvik::plist_keys {

namespace {

constexpr std::uint64_t kPrime = (std::uint64_t{1} << 61) - 1;
// The products of two numbers below it (GCC and Clang have the type).
__extension__ typedef unsigned __int128 Wide;

// `value` modulo 2^61 - 1, for any value below 2^124.
std::uint64_t reduced(Wide value) {
  std::uint64_t sum = (static_cast<std::uint64_t>(value) & kPrime) + static_cast<std::uint64_t>(value >> 61);
  sum = (sum & kPrime) + (sum >> 61);
  return sum >= kPrime ? sum - kPrime : sum;
}

// The most words Horner's rule takes in one step.
constexpr std::size_t kStep = 8;

// The point the polynomials are taken at (its powers up to kStep): drawn
// once per process, so that no sender can choose keys whose hashes meet.
struct Point {
  std::uint64_t power[kStep + 1];
};
const Point& point() {
  static const Point drawn = [] {
    std::random_device device;
    const std::uint64_t bits = std::uint64_t{device()} << 32 | device();
    Point point{};
    point.power[0] = 1;
    point.power[1] = 2 + bits % (kPrime - 3);
    for (std::size_t i = 2; i <= kStep; ++i) {
      point.power[i] = reduced(static_cast<Wide>(point.power[i - 1]) * point.power[1]);
    }
    return point;
  }();
  return drawn;
}

// The hash is the polynomial whose coefficients are, in turn, a tag for the
// form below, the key's words, and its length in units. A key whose every
// unit fits in a byte is read as bytes, seven to a word (so that an XML key
// costs one multiplication for seven bytes), any other as UTF-16 units,
// three to a word: the same units give the same words in either encoding.
enum Form : std::uint64_t { kBytes = 1, kWideUnits = 2 };

// Horner's rule, up to kStep words a step: the multiplications of a step
// do not wait on each other.
class Polynomial {
 public:
  explicit Polynomial(Form form) : value_(form) {}
  void add(std::uint64_t word) {
    if (held_) {
      held_ = false;
      const std::uint64_t words[] = {word_, word};
      add_all(words);
    } else {
      word_ = word;
      held_ = true;
    }
  }
  // With no word held; words of at most 56 bits (the sum stays below 2^124).
  template <std::size_t N>
  void add_all(const std::uint64_t (&words)[N]) {
    static_assert(N <= kStep);
    const Point& p = point();
    Wide sum = static_cast<Wide>(value_) * p.power[N];
    for (std::size_t i = 0; i < N; ++i) sum += static_cast<Wide>(words[i]) * p.power[N - 1 - i];
    value_ = reduced(sum);
  }
  std::uint64_t value(std::uint64_t units) {
    add(units);
    if (held_) value_ = reduced(static_cast<Wide>(value_) * point().power[1] + word_);
    return value_;
  }

 private:
  std::uint64_t value_;
  std::uint64_t word_ = 0;
  bool held_ = false;
};

// Bytes `at[0]` .. `at[count - 1]` as a little-endian word.
std::uint64_t byte_word(const std::uint8_t* at, std::size_t count) {
  std::uint64_t word = 0;
  for (std::size_t i = count; i-- > 0;) word = word << 8 | at[i];
  return word;
}

// Seven bytes from `at` on, loaded as eight (the eighth left to the next
// word): eight must be there.
std::uint64_t seven_bytes(const std::uint8_t* at) {
  std::uint64_t word = 0;
  std::memcpy(&word, at, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word & 0x00FF'FFFF'FFFF'FFFF;
}

std::uint64_t bytes_hash(const std::uint8_t* at, std::uint64_t units) {
  Polynomial polynomial(kBytes);
  std::uint64_t i = 0;
  // Eight words (56 bytes) a step while a ninth load stays within the key.
  for (; i + 7 * kStep + 1 <= units; i += 7 * kStep) {
    std::uint64_t words[kStep];
    for (std::size_t w = 0; w < kStep; ++w) words[w] = seven_bytes(at + i + 7 * w);
    polynomial.add_all(words);
  }
  for (; i + 8 <= units; i += 7) polynomial.add(seven_bytes(at + i));
  for (; i < units; i += 7) polynomial.add(byte_word(at + i, std::min<std::uint64_t>(7, units - i)));
  return polynomial.value(units);
}

std::uint64_t utf16_hash(const KeyText& key) {
  bool narrow = true;
  for (std::uint64_t i = 0; i < key.units && narrow; ++i) narrow = key.at[2 * i] == 0;
  if (narrow) {
    Polynomial polynomial(kBytes);
    for (std::uint64_t i = 0; i < key.units; i += 7) {
      std::uint64_t word = 0;
      for (std::uint64_t j = std::min<std::uint64_t>(i + 7, key.units); j-- > i;) word = word << 8 | key.at[2 * j + 1];
      polynomial.add(word);
    }
    return polynomial.value(key.units);
  }
  Polynomial polynomial(kWideUnits);
  for (std::uint64_t i = 0; i < key.units; i += 3) {
    std::uint64_t word = 0;
    for (std::uint64_t j = std::min<std::uint64_t>(i + 3, key.units); j-- > i;) word = word << 16 | key.unit(j);
    polynomial.add(word);
  }
  return polynomial.value(key.units);
}

// Whether two keys are one text; and their order, by code units.
bool same_text(const KeyText& a, const KeyText& b, KeyWork* work) {
  if (work) ++work->steps;
  if (a.units != b.units) return false;
  if (work) work->units += a.units;
  // An empty text may stand nowhere (memcmp must not be given that).
  if (a.units == 0) return true;
  if (a.utf16 == b.utf16) return std::memcmp(a.at, b.at, a.units * (a.utf16 ? 2 : 1)) == 0;
  for (std::uint64_t i = 0; i < a.units; ++i) {
    if (a.unit(i) != b.unit(i)) return false;
  }
  return true;
}
bool comes_before(const KeyText& a, const KeyText& b, KeyWork* work) {
  const std::uint64_t common = std::min(a.units, b.units);
  if (work) {
    ++work->steps;
    work->units += common;
  }
  if (a.utf16 != b.utf16) {
    for (std::uint64_t i = 0; i < common; ++i) {
      if (a.unit(i) != b.unit(i)) return a.unit(i) < b.unit(i);
    }
  } else if (common > 0) {
    // Big-endian UTF-16 sorts as its units do.
    const int order = std::memcmp(a.at, b.at, common * (a.utf16 ? 2 : 1));
    if (order != 0) return order < 0;
  }
  return a.units < b.units;
}

// A key held twice among keys of one hash: compared in pairs until two are
// one text. Keys of one hash are one text but where hashes met by chance,
// which no sender can aim at, so the first pair almost always ends it.
const KeyText* twice_among(const HashedKey* first, const HashedKey* end, KeyWork* work) {
  for (; first + 1 < end; ++first) {
    for (const HashedKey* other = first + 1; other < end; ++other) {
      if (same_text(first->text, other->text, work)) return &first->text;
    }
  }
  return nullptr;
}

}  // namespace

std::string KeyText::shown() const {
  std::string ascii;
  for (std::uint64_t i = 0; i < std::min<std::uint64_t>(units, 33); ++i) {
    ascii.push_back(unit(i) < 0x80 ? static_cast<char>(unit(i)) : '?');
  }
  return plist_value::shown(ascii);
}

std::uint64_t key_hash(const KeyText& key, KeyWork* work) {
  // UTF-16 is read twice: to see whether its units fit in bytes, then for the hash.
  if (work) work->units += key.utf16 ? 2 * key.units : key.units;
  return key.utf16 ? utf16_hash(key) : bytes_hash(key.at, key.units);
}

std::optional<KeyText> key_held_twice(std::vector<HashedKey>& keys, KeyWork* work) {
  const auto by_hash = [work](const HashedKey& a, const HashedKey& b) {
    if (work) ++work->steps;
    return a.hash < b.hash;
  };
  // Put in the order of their hashes: a few keys by a sort; more first into
  // buckets by the hash's top bits, about one key a bucket (the hashes are
  // spread evenly, whatever the keys), then each bucket by a sort. So the
  // work is about a step a key, and never more than one sort of them all.
  constexpr std::size_t kSortedAlone = 16;
  std::vector<HashedKey> bucketed;
  if (keys.size() <= kSortedAlone) {
    std::sort(keys.begin(), keys.end(), by_hash);
  } else {
    const unsigned bits = static_cast<unsigned>(std::bit_width(keys.size() - 1));
    std::vector<std::uint32_t> starts((std::size_t{1} << bits) + 1);
    for (const HashedKey& key : keys) ++starts[(key.hash >> (61 - bits)) + 1];
    for (std::size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
    bucketed.resize(keys.size());
    if (work) work->steps += keys.size();
    for (const HashedKey& key : keys) bucketed[starts[key.hash >> (61 - bits)]++] = key;
    // Each start has moved to its bucket's end, the start of the next.
    for (std::size_t b = 0, from = 0; b + 1 < starts.size(); from = starts[b++]) {
      if (starts[b] - from > 1) std::sort(bucketed.begin() + from, bucketed.begin() + starts[b], by_hash);
    }
    keys.swap(bucketed);
  }
  const KeyText* first = nullptr;
  const HashedKey* const end = keys.data() + keys.size();
  for (const HashedKey* run = keys.data(); run != end;) {
    const HashedKey* run_end = run + 1;
    while (run_end != end && run_end->hash == run->hash) ++run_end;
    if (run_end - run > 1) {
      const KeyText* twice = twice_among(run, run_end, work);
      if (twice && (!first || comes_before(*twice, *first, work))) first = twice;
    }
    run = run_end;
  }
  if (!first) return std::nullopt;
  return *first;
}

}  // namespace zorvik::plist_keys
