#include "zorvik/core/property_list.hpp"

#include <cstring>
#include <limits>
#include <string_view>

#include <plist/plist.h>

#include "property_list_shape.hpp"

namespace zorvik {

void PropertyList::Free::operator()(void* node) const {
  if (node) plist_free(static_cast<plist_t>(node));
}

PropertyList::PropertyList(void* owned) : root_(owned, Free{}), node_(owned) {}

PropertyList PropertyList::dictionary() { return PropertyList(plist_new_dict()); }

IoResult<PropertyList> PropertyList::parse(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return IoError{IoErrorKind::InvalidData, "empty property list"};
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    return IoError{IoErrorKind::InvalidData, "property list too large"};
  }
  // The parser takes a list for binary exactly when it starts so.
  const bool binary = size >= 8 && std::memcmp(data, "bplist00", 8) == 0;
  const plist_shape::Checked checked =
      binary ? plist_shape::check_binary(data, size)
             : plist_shape::check_xml(std::string_view(reinterpret_cast<const char*>(data), size));
  if (checked.error) return *checked.error;
  const bool replaced = !checked.replacement.empty();
  const char* bytes = replaced ? checked.replacement.data() : reinterpret_cast<const char*>(data);
  const std::size_t length = replaced ? checked.replacement.size() : size;
  if (length > std::numeric_limits<std::uint32_t>::max()) {
    return IoError{IoErrorKind::InvalidData, "property list too large"};
  }
  plist_t root = nullptr;
  plist_from_memory(bytes, static_cast<std::uint32_t>(length), &root);
  // libplist gives no reason; what the checks above could name, they did.
  if (!root) {
    return IoError{IoErrorKind::InvalidData,
                   binary ? "binary property list: invalid object" : "XML property list: invalid element or value"};
  }
  return PropertyList(root);
}

void PropertyList::set_string(const std::string& key, const std::string& value) {
  plist_dict_set_item(static_cast<plist_t>(node_), key.c_str(), plist_new_string(value.c_str()));
}

void PropertyList::set_integer(const std::string& key, std::int64_t value) {
  plist_dict_set_item(static_cast<plist_t>(node_), key.c_str(), plist_new_uint(static_cast<std::uint64_t>(value)));
}

IoResult<std::string> PropertyList::to_xml() const {
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(static_cast<plist_t>(node_), &xml, &length);
  if (!xml) return IoError{IoErrorKind::InvalidData, "the property list could not be written as XML"};
  std::string text(xml, length);
  plist_to_xml_free(xml);
  return text;
}

bool PropertyList::is_dictionary() const { return plist_get_node_type(static_cast<plist_t>(node_)) == PLIST_DICT; }
bool PropertyList::is_array() const { return plist_get_node_type(static_cast<plist_t>(node_)) == PLIST_ARRAY; }

std::optional<PropertyList> PropertyList::member(const std::string& key) const {
  if (!is_dictionary()) return std::nullopt;
  plist_t item = plist_dict_get_item(static_cast<plist_t>(node_), key.c_str());
  if (!item) return std::nullopt;
  return PropertyList(root_, item);
}

std::vector<PropertyList> PropertyList::elements() const {
  std::vector<PropertyList> out;
  if (!is_array()) return out;
  const std::uint32_t count = plist_array_get_size(static_cast<plist_t>(node_));
  out.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (plist_t item = plist_array_get_item(static_cast<plist_t>(node_), i)) out.push_back(PropertyList(root_, item));
  }
  return out;
}

std::optional<std::string> PropertyList::as_string() const {
  if (plist_get_node_type(static_cast<plist_t>(node_)) != PLIST_STRING) return std::nullopt;
  // Read with its stored length: a binary list may hold a string with a NUL
  // inside, which libplist's copying getter stops the process for.
  std::uint64_t length = 0;
  const char* value = plist_get_string_ptr(static_cast<plist_t>(node_), &length);
  if (!value) return std::string();
  return std::string(value, static_cast<std::size_t>(length));
}

std::optional<std::uint64_t> PropertyList::as_integer_bits() const {
  if (plist_get_node_type(static_cast<plist_t>(node_)) != PLIST_UINT) return std::nullopt;
  std::uint64_t value = 0;
  plist_get_uint_val(static_cast<plist_t>(node_), &value);
  return value;
}

}  // namespace zorvik
