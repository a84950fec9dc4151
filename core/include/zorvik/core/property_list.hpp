#pragma once
// An owned property-list value (XML or binary on the wire), and the few
// reads the usbmuxd client needs. XML is read by expat's streaming parser,
// binary by libplist after a walk of its objects; either becomes a tree of
// the project's own. Requests are written as XML through libplist.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvik/core/io_result.hpp"

namespace zorvik {

namespace plist_value {
class Value;
}

// Arrays and dictionaries inside one another that a list read from the
// daemon may hold; its own messages nest three deep. libplist recurses once
// per level, and so does freeing a tree: a deeper list is refused.
inline constexpr std::size_t kPropertyListMaxNesting = 64;

// What the values of one list may take: a binary list may refer to one
// object many times, and libplist copies it out again for every reference,
// so a list of a few KB could ask for gigabytes; an XML value of a few bytes
// costs a node of its own. The daemon's replies take a few KB and its
// largest packet 10 MiB; a list whose values would take more than this is
// refused (a binary one before libplist parses it, an XML one as it is read).
inline constexpr std::size_t kPropertyListMaxValueBytes = std::size_t{64} << 20;

// What one value (or dictionary key) counts besides the bytes of its text or
// data. A libplist node and its data block take 96 bytes with the
// allocator's overhead (libplist 2.2, glibc, 64-bit, measured); the rest
// covers the list a container keeps its children in and the rounding of a
// text's own block. An XML list counts the same, so a list meets one limit
// in either form; the tree it is read into takes 32 bytes a value.
inline constexpr std::size_t kPropertyListNodeBytes = 128;

class PropertyList {
 public:
  // An empty dictionary.
  static PropertyList dictionary();
  // Parses an XML or binary property list holding one value. A list nested
  // deeper than kPropertyListMaxNesting is refused, and so is one whose
  // values (in a binary list, a shared object once for every reference to
  // it) would take more than kPropertyListMaxValueBytes, or a binary list
  // whose objects loop. An XML list is read in the encoding it declares and
  // each of its values as Python's plistlib reads it; it is refused for a
  // dictionary holding a key twice or too many keys, a document type other
  // than the property list's, an internal subset or entity declaration, any
  // element or text out of place, markup longer than 256 KiB, and an
  // integer, real, date or data whose text plistlib would not read (or
  // would read otherwise). An integer beyond the range of 64-bit integers
  // (below -2^63 or above 2^64 - 1) is read as a value of another kind, so
  // that no reader takes a clamped number for it. Errors say what was wrong.
  static IoResult<PropertyList> parse(const std::uint8_t* data, std::size_t size);

  PropertyList(PropertyList&&) noexcept = default;
  PropertyList& operator=(PropertyList&&) noexcept = default;

  // Builders for request dictionaries; keys keep their insertion order.
  void set_string(const std::string& key, const std::string& value);
  void set_integer(const std::string& key, std::int64_t value);

  // The XML form: declaration, document type, tab-indented.
  IoResult<std::string> to_xml() const;

  bool is_dictionary() const;
  bool is_array() const;
  // A view of a member of a dictionary (the first, should a binary list hold
  // the key twice); nothing when absent or this is not a dictionary.
  std::optional<PropertyList> member(const std::string& key) const;
  // The elements of an array (views); empty when this is not an array.
  std::vector<PropertyList> elements() const;
  std::optional<std::string> as_string() const;
  // The low 64 bits of an integer, whatever its sign on the wire (an
  // integer beyond 64 bits does not parse as one, see parse).
  std::optional<std::uint64_t> as_integer_bits() const;

 private:
  explicit PropertyList(plist_value::Value&& root);
  PropertyList(std::shared_ptr<plist_value::Value> root, plist_value::Value* node)
      : root_(std::move(root)), node_(node) {}

  std::shared_ptr<plist_value::Value> root_;  // keeps the whole tree alive for views
  plist_value::Value* node_ = nullptr;
};

}  // namespace zorvik
