#pragma once
// An owned property-list value (XML or binary on the wire), and the few
// reads the usbmuxd client needs. XML is read by expat's streaming parser,
// binary by a walk of its objects of the project's own; each builds a tree
// of the project's own as it reads, and reads what a standard reader of the
// format reads, or refuses the list. Requests are written as XML through
// libplist.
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
// daemon may hold; its own messages nest three deep. Freeing a tree, and
// writing one, recurses once per level: a deeper list is refused. In a
// binary list the levels are counted along every path, through objects that
// several containers share.
inline constexpr std::size_t kPropertyListMaxNesting = 64;

// What the values of one list may take: a binary list may refer to one
// object many times, and it counts once for every reference (as the tree
// holds it), so a list of a few KB could ask for gigabytes; an XML value of a
// few bytes costs a node of its own. The daemon's replies take a few KB and
// its largest packet 10 MiB; a list whose values would take more than this is
// refused as it is read (first by a pass that keeps nothing, where the list
// could take more, so that a refused list costs no memory).
inline constexpr std::size_t kPropertyListMaxValueBytes = std::size_t{64} << 20;

// What one value (or dictionary key) counts besides the bytes of its text or
// data, in either form, so that a list meets one limit whatever its form. The
// tree takes 32 bytes a value, and a container's or a text's block its
// allocator's overhead on top; 128 bytes bound that with room, so the tree
// never takes more than the limit counts.
inline constexpr std::size_t kPropertyListNodeBytes = 128;

// Keys one dictionary of a list may hold, in either form. The daemon's
// dictionaries hold a dozen; a few thousand times that leaves room for any
// writer, and bounds the work of finding a key written twice (the keys'
// hashes put in order once the dictionary is read).
inline constexpr std::size_t kPropertyListMaxDictionaryKeys = 65536;

class PropertyList {
 public:
  // An empty dictionary.
  static PropertyList dictionary();
  // Parses an XML or binary property list holding one value. A list nested
  // deeper than kPropertyListMaxNesting is refused, and so is one whose
  // values (in a binary list, a shared object once for every reference to
  // it) would take more than kPropertyListMaxValueBytes, or with a dictionary
  // holding a key twice or more than kPropertyListMaxDictionaryKeys keys.
  // Each form is read as Python's plistlib reads it, value for value, or
  // refused where readers of it would disagree. A list is binary when it
  // starts with "bplist00", XML only when it opens with "<?xml" or "<plist"
  // (right away, or after a byte order mark of UTF-8 or UTF-16 and then in
  // that encoding), and no property list otherwise. An XML list is read in the
  // encoding it declares, and refused for a document type other than the
  // property list's, an internal subset or entity declaration, any element or
  // text out of place, markup longer than 256 KiB, and an integer, real, date
  // or data whose text plistlib would not read (or would read otherwise); a
  // binary list for what read_binary_property_list names. An integer beyond
  // the range of 64-bit integers (below -2^63 or above 2^64 - 1) is read as a
  // value of another kind, so that no reader takes a clamped number for it.
  // Errors say what was wrong.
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
  // A view of a member of a dictionary; nothing when absent or this is not a
  // dictionary.
  std::optional<PropertyList> member(const std::string& key) const;
  // The elements of an array (views); empty when this is not an array.
  std::vector<PropertyList> elements() const;
  std::optional<std::string> as_string() const;
  // The low 64 bits of an integer, whatever its sign on the wire (an
  // integer beyond 64 bits does not parse as one, see parse).
  std::optional<std::uint64_t> as_integer_bits() const;

  // The value itself, for code that knows the tree's own type (the core's
  // tests and fuzz targets).
  const plist_value::Value& value() const { return *node_; }

 private:
  explicit PropertyList(plist_value::Value&& root);
  PropertyList(std::shared_ptr<plist_value::Value> root, plist_value::Value* node)
      : root_(std::move(root)), node_(node) {}

  std::shared_ptr<plist_value::Value> root_;  // keeps the whole tree alive for views
  plist_value::Value* node_ = nullptr;
};

}  // namespace zorvik
