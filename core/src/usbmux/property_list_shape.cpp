#include "property_list_shape.hpp"

#include <algorithm>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "zorvik/core/property_list.hpp"

namespace zorvik::plist_shape {

namespace {

std::string too_deep() { return "nested deeper than " + std::to_string(kPropertyListMaxNesting) + " levels"; }
std::string too_large() { return "expands beyond " + std::to_string(kPropertyListMaxValueBytes) + " bytes"; }

Checked refuse(std::string message) { return Checked{IoError{IoErrorKind::InvalidData, std::move(message)}, {}}; }
Checked refuse_binary(const std::string& what) { return refuse("binary property list: " + what); }

constexpr std::size_t kBinaryHeader = 8;    // "bplist00"
constexpr std::size_t kBinaryTrailer = 32;  // sizes, object count, top object, offset table
constexpr std::uint8_t kInt128Marker = 0x14;
constexpr std::uint8_t kRealMarker = 0x23;  // an 8-byte real
constexpr unsigned kDataType = 0x4;
constexpr unsigned kAsciiType = 0x5;
constexpr unsigned kUtf16Type = 0x6;
// Saturated sums stop here: anything beyond the limit is refused alike.
constexpr std::uint64_t kOverLimit = kPropertyListMaxValueBytes + 1;
static_assert(kOverLimit <= UINT32_MAX, "the remembered sizes are 32-bit");

// A field wider than 8 bytes gives its last 8.
std::uint64_t read_be(const std::uint8_t* at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = value << 8 | at[i];
  return value;
}

// The state of the objects a walk has reached, by object index: an
// open-addressing table, so that what it holds follows what the list
// references and not the object count its trailer declares. Indices are
// hashed with a seed drawn once per process, so a list cannot pick indices
// that pile up in one run of slots. Its size is bounded by the walk: every
// object reached costs the parser at least kPropertyListNodeBytes, so the
// walk refuses a list before it holds more than kPropertyListMaxValueBytes /
// kPropertyListNodeBytes (524,288) objects; at half load and 12 bytes a slot
// that is 12 MiB at most (18 MiB for a moment while it grows to that), and a
// list must be about 2 MB long to get there (a reference and an offset for
// each object).
class ReachedObjects {
 public:
  struct Entry {
    std::uint32_t index;
    std::uint32_t bytes;  // saturated at kOverLimit
    std::uint8_t state;
    bool text_holds_nul;  // a string with a NUL inside
  };

  ReachedObjects() : slots_(kFirstCapacity, Entry{kEmpty, 0, 0, false}), seed_(process_seed()) {}

  std::size_t size() const { return used_; }

  // The entry of `index`, or nothing when it was not reached yet. The
  // pointer is good until the next add.
  Entry* find(std::uint32_t index) {
    Entry& slot = slots_[probe(index)];
    return slot.index == kEmpty ? nullptr : &slot;
  }

  // A new entry for an index not reached yet; good until the next add.
  Entry& add(std::uint32_t index) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    Entry& slot = slots_[probe(index)];
    slot = Entry{index, 0, 0, false};
    ++used_;
    return slot;
  }

 private:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;  // no index reaches it: see check_binary
  static constexpr std::size_t kFirstCapacity = 64;

  static std::uint64_t splitmix64(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
  }

  static std::uint64_t process_seed() {
    static const std::uint64_t seed = [] {
      std::random_device device;
      return splitmix64((std::uint64_t{device()} << 32) ^ device());
    }();
    return seed;
  }

  // The slot holding `index`, or the empty one where it goes.
  std::size_t probe(std::uint32_t index) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = splitmix64(index ^ seed_) & mask;
    while (slots_[at].index != kEmpty && slots_[at].index != index) at = (at + 1) & mask;
    return at;
  }

  void grow() {
    std::vector<Entry> old(slots_.size() * 2, Entry{kEmpty, 0, 0, false});
    old.swap(slots_);
    for (const Entry& entry : old) {
      if (entry.index != kEmpty) slots_[probe(entry.index)] = entry;
    }
  }

  std::vector<Entry> slots_;  // a power of two, at most half full
  std::size_t used_ = 0;
  std::uint64_t seed_;
};

// A walk over every object the parser would reach from the top one, each
// object once: what lies below it (its depth and the bytes its values take)
// is remembered, so a shared object is added again for each reference, as
// the parser copies it, and the walk stays linear in the size of the list.
class BinaryWalk {
 public:
  BinaryWalk(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  Checked run() {
    const std::uint8_t* trailer = data_ + size_ - kBinaryTrailer;
    offset_size_ = trailer[6];
    ref_size_ = trailer[7];
    count_ = read_be(trailer + 8, 8);
    const std::uint64_t top = read_be(trailer + 16, 8);
    table_ = read_be(trailer + 24, 8);
    const std::uint64_t table_limit = size_ - kBinaryTrailer;
    // Sizes beyond 8 bytes are read by their last 8, as the parser reads them.
    if (offset_size_ == 0 || ref_size_ == 0 || count_ == 0 || top >= count_ || table_ < kBinaryHeader ||
        table_ > table_limit || count_ > (table_limit - table_) / offset_size_) {
      return refuse_binary("damaged trailer");
    }
    if (auto failed = walk(top)) return std::move(*failed);
    Checked checked;
    if (!wide_.empty()) {
      // A real is no integer to any reader here: such a value counts as
      // missing, not as the low half the parser would keep.
      checked.replacement.assign(reinterpret_cast<const char*>(data_), size_);
      for (const std::size_t at : wide_) checked.replacement[at] = static_cast<char>(kRealMarker);
    }
    return checked;
  }

 private:
  struct Frame {
    std::uint64_t object;
    const std::uint8_t* refs;  // the references of a container
    std::uint64_t ref_count;
    std::uint64_t keys = 0;  // a dictionary's references start with its keys
    std::uint64_t next = 0;
    std::uint64_t bytes = kPropertyListNodeBytes;  // itself and what is below it so far
    std::uint8_t deepest = 0;  // containers below it so far, on the deepest path
  };

  // States: 0 reached and being opened, 1 on the current path, 2 +
  // containers on the deepest path through it (itself included) once done.
  static constexpr std::uint8_t kOnPath = 1;
  static constexpr std::uint8_t kDone = 2;
  static constexpr std::size_t kMaxReached = kPropertyListMaxValueBytes / kPropertyListNodeBytes;
  // libplist stops the process (an assertion) when asked for the text of a
  // key that holds a NUL, and it has no other way to give a key's text; the
  // daemon never writes one.
  static constexpr const char* kKeyWithNul = "dictionary key holding a NUL";

  std::optional<Checked> walk(std::uint64_t top) {
    std::vector<Frame> path;
    bool container = false;
    std::uint64_t bytes = 0;
    Frame frame{top, nullptr, 0};
    if (auto failed = open(top, frame, container, bytes)) return failed;
    if (!container) {
      if (bytes > kPropertyListMaxValueBytes) return refuse_binary(too_large());
      return std::nullopt;
    }
    reached_.add(static_cast<std::uint32_t>(top)).state = kOnPath;
    path.push_back(frame);
    while (!path.empty()) {
      Frame& parent = path.back();
      if (parent.next == parent.ref_count) {
        const Frame done = parent;
        path.pop_back();
        const std::uint8_t depth = static_cast<std::uint8_t>(done.deepest + 1);
        ReachedObjects::Entry* entry = reached_.find(static_cast<std::uint32_t>(done.object));
        entry->state = static_cast<std::uint8_t>(kDone + depth);
        entry->bytes = static_cast<std::uint32_t>(done.bytes);
        if (!path.empty()) {
          if (auto failed = add(path.back(), done.bytes, depth)) return failed;
        }
        continue;
      }
      const std::uint64_t child = read_be(parent.refs + parent.next * ref_size_, ref_size_);
      const bool key = parent.next < parent.keys;
      ++parent.next;
      if (child >= count_) return refuse_binary("object reference out of range");
      if (const ReachedObjects::Entry* seen = reached_.find(static_cast<std::uint32_t>(child))) {
        if (seen->state == kOnPath) return refuse_binary("reference loop");
        if (key && seen->text_holds_nul) return refuse_binary(kKeyWithNul);
        const std::uint8_t depth = static_cast<std::uint8_t>(seen->state - kDone);
        if (path.size() + depth > kPropertyListMaxNesting) return refuse_binary(too_deep());
        if (auto failed = add(parent, seen->bytes, depth)) return failed;
        continue;
      }
      // Reached for the first time. The parser copies each object at least
      // once, so a list whose objects alone exceed the limit is refused as
      // soon as that shows: the verdict the full count gives, and the bound
      // on the table.
      if (reached_.size() >= kMaxReached) return refuse_binary(too_large());
      ReachedObjects::Entry& entry = reached_.add(static_cast<std::uint32_t>(child));
      Frame next{child, nullptr, 0};
      if (auto failed = open(child, next, container, bytes)) return failed;
      if (!container) {
        if (key && text_holds_nul_) return refuse_binary(kKeyWithNul);
        entry.state = kDone;
        entry.text_holds_nul = text_holds_nul_;
        entry.bytes = static_cast<std::uint32_t>(std::min(bytes, kOverLimit));
        if (auto failed = add(parent, bytes, 0)) return failed;
        continue;
      }
      if (path.size() + 1 > kPropertyListMaxNesting) return refuse_binary(too_deep());
      entry.state = kOnPath;
      path.push_back(next);  // `parent` is not used past this point
    }
    return std::nullopt;
  }

  std::optional<Checked> add(Frame& parent, std::uint64_t bytes, std::uint8_t depth) {
    parent.bytes = std::min(parent.bytes + bytes, kOverLimit);
    parent.deepest = std::max(parent.deepest, depth);
    if (parent.bytes > kPropertyListMaxValueBytes) return refuse_binary(too_large());
    return std::nullopt;
  }

  // Reads the object's marker: a container's references go into `frame`;
  // a value's cost to the parser into `bytes`, and whether a string holds a
  // NUL into text_holds_nul_; a 128-bit integer beyond the 64-bit range is
  // noted.
  std::optional<Checked> open(std::uint64_t index, Frame& frame, bool& container, std::uint64_t& bytes) {
    container = false;
    text_holds_nul_ = false;
    bytes = kPropertyListNodeBytes;
    const std::uint64_t offset = read_be(data_ + table_ + index * offset_size_, offset_size_);
    if (offset >= table_) return refuse_binary("object offset out of range");
    const std::uint8_t marker = data_[offset];
    if (marker == kInt128Marker && offset + 17 <= table_) {
      const std::uint64_t high = read_be(data_ + offset + 1, 8);
      const std::uint64_t low = read_be(data_ + offset + 9, 8);
      const bool fits = high == 0 || (high == ~std::uint64_t{0} && (low >> 63) == 1);
      if (!fits) wide_.push_back(static_cast<std::size_t>(offset));
      return std::nullopt;
    }
    const unsigned type = marker >> 4;
    const bool dictionary = type == 0xD;
    const bool text = type == kDataType || type == kAsciiType || type == kUtf16Type;
    if (type != 0xA && type != 0xC && !dictionary && !text) return std::nullopt;
    std::uint64_t elements = marker & 0x0F;
    std::uint64_t at = offset + 1;
    if (elements == 0x0F) {  // the count follows as an integer object
      if (at >= table_) return refuse_binary("object runs past the object table");
      const std::uint8_t count_marker = data_[at];
      if ((count_marker >> 4) != 1) return refuse_binary(text ? "bad length" : "bad element count");
      const std::uint64_t width = std::uint64_t{1} << (count_marker & 0x0F);
      if (at + 1 + width > table_) return refuse_binary("object runs past the object table");
      elements = read_be(data_ + at + 1, width);
      at += 1 + width;
    }
    if (text) {
      // The parser copies data as it is, ASCII text with a NUL after it, and
      // UTF-16 text as UTF-8 into room for 3 bytes a unit.
      const std::uint64_t unit = type == kUtf16Type ? 2 : 1;
      if (elements > (table_ - at) / unit) return refuse_binary("object runs past the object table");
      bytes += type == kDataType ? elements : type == kAsciiType ? elements + 1 : 3 * elements + 1;
      if (type == kAsciiType) {
        text_holds_nul_ = std::memchr(data_ + at, 0, elements) != nullptr;
      } else if (type == kUtf16Type) {
        for (std::uint64_t i = 0; i < elements && !text_holds_nul_; ++i) {
          text_holds_nul_ = data_[at + 2 * i] == 0 && data_[at + 2 * i + 1] == 0;
        }
      }
      return std::nullopt;
    }
    // Arrays, sets and dictionaries.
    const std::uint64_t per_element = (dictionary ? 2 : 1) * ref_size_;
    if (elements > (table_ - at) / per_element) return refuse_binary("object runs past the object table");
    frame.refs = data_ + at;
    frame.ref_count = elements * (dictionary ? 2 : 1);
    frame.keys = dictionary ? elements : 0;
    container = true;
    return std::nullopt;
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t offset_size_ = 0;
  std::size_t ref_size_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t table_ = 0;
  ReachedObjects reached_;
  bool text_holds_nul_ = false;  // of the object open() read last
  std::vector<std::size_t> wide_;
};

}  // namespace

Checked check_binary(const std::uint8_t* data, std::size_t size) {
  if (size < kBinaryHeader + kBinaryTrailer) return refuse_binary("too short");
  // Object indices are below the declared count, which is below the size:
  // they fit the table's 32-bit keys, with room for its empty mark.
  if (size >= UINT32_MAX) return refuse_binary("too large");
  return BinaryWalk(data, size).run();
}

}  // namespace zorvik::plist_shape
