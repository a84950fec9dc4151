#include "zorvik/core/property_list.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include <plist/plist.h>

#include "property_list_binary.hpp"
#include "property_list_xml.hpp"
#include "property_value.hpp"

namespace zorvik {

namespace {

using plist_value::Kind;
using plist_value::Value;

// Whether a document opens as the standard reader requires of XML: "<?xml"
// or "<plist" first, or after a byte order mark of UTF-8 or UTF-16 and then
// in that encoding. Anything else (white space, a comment or a document type
// first, another root) is no property list to it, and so none here.
bool opens_as_xml(const std::uint8_t* data, std::size_t size) {
  using namespace std::string_view_literals;
  static constexpr std::string_view kOpenings[] = {
      "<?xml"sv,
      "<plist"sv,
      "\xEF\xBB\xBF<?xml"sv,
      "\xEF\xBB\xBF<plist"sv,
      "\xFE\xFF\0<\0?\0x\0m\0l"sv,
      "\xFE\xFF\0<\0p\0l\0i\0s\0t"sv,
      "\xFF\xFE<\0?\0x\0m\0l\0"sv,
      "\xFF\xFE<\0p\0l\0i\0s\0t\0"sv,
  };
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  return std::any_of(std::begin(kOpenings), std::end(kOpenings),
                     [&](std::string_view opening) { return document.starts_with(opening); });
}

}  // namespace

PropertyList::PropertyList(Value&& root) : root_(std::make_shared<Value>(std::move(root))), node_(root_.get()) {}

PropertyList PropertyList::dictionary() { return PropertyList(Value::container(Kind::Dictionary, nullptr, 0)); }

IoResult<PropertyList> PropertyList::parse(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return IoError{IoErrorKind::InvalidData, "empty property list"};
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    return IoError{IoErrorKind::InvalidData, "property list too large"};
  }
  if (size >= 8 && std::memcmp(data, "bplist00", 8) == 0) {
    auto value = read_binary_property_list(data, size);
    if (!value) return value.error();
    return PropertyList(std::move(value).value());
  }
  if (!opens_as_xml(data, size)) {
    return IoError{IoErrorKind::InvalidData,
                   "not a property list: neither \"<?xml\" nor \"<plist\" at its start, and no binary header"};
  }
  auto value = read_xml_property_list(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return value.error();
  return PropertyList(std::move(value).value());
}

namespace {
// Sets a request's member, in place when the key is there already.
void set_member(Value& dictionary, const std::string& key, Value item) {
  if (Value* existing = dictionary.member(key)) {
    *existing = std::move(item);
    return;
  }
  dictionary.append_pair(Value::with_text(Kind::String, key), std::move(item));
}
}  // namespace

void PropertyList::set_string(const std::string& key, const std::string& value) {
  set_member(*node_, key, Value::with_text(Kind::String, value));
}

void PropertyList::set_integer(const std::string& key, std::int64_t value) {
  set_member(*node_, key, Value::scalar(Kind::Integer, static_cast<std::uint64_t>(value)));
}

namespace {
// A value as a libplist node, for writing. Nesting is bounded by what was
// read (64 levels) or built (a request's one), so recursion is safe.
plist_t libplist_node(const Value& value, bool& written) {
  switch (value.kind()) {
    case Kind::Dictionary: {
      plist_t dict = plist_new_dict();
      const Value* items = value.items();
      for (std::size_t i = 0; i + 1 < value.item_count(); i += 2) {
        plist_dict_set_item(dict, std::string(items[i].text()).c_str(), libplist_node(items[i + 1], written));
      }
      return dict;
    }
    case Kind::Array: {
      plist_t array = plist_new_array();
      for (std::size_t i = 0; i < value.item_count(); ++i) plist_array_append_item(array, libplist_node(value.items()[i], written));
      return array;
    }
    case Kind::String:
      return plist_new_string(std::string(value.text()).c_str());
    case Kind::Integer:
      return plist_new_uint(value.bits());
    case Kind::WideInteger:
      // No 64-bit pattern holds it; written as the reader keeps it: no number.
      return plist_new_string("");
    case Kind::Real: {
      double real = 0;
      const std::uint64_t bits = value.bits();
      std::memcpy(&real, &bits, sizeof real);
      return plist_new_real(real);
    }
    case Kind::Boolean:
      return plist_new_bool(value.bits() != 0);
    case Kind::Data:
      return plist_new_data(value.text().data(), value.text().size());
    case Kind::Date: {
      double seconds = 0;
      const std::uint64_t bits = value.bits();
      std::memcpy(&seconds, &bits, sizeof seconds);
      const double whole = std::floor(seconds);
      if (!(whole >= INT32_MIN && whole <= INT32_MAX)) {
        written = false;  // libplist writes dates of 32-bit seconds only
        return plist_new_date(0, 0);
      }
      return plist_new_date(static_cast<std::int32_t>(whole), static_cast<std::int32_t>((seconds - whole) * 1e6));
    }
    case Kind::Uid:
      return plist_new_uid(value.bits());
  }
  return plist_new_bool(0);
}
}  // namespace

IoResult<std::string> PropertyList::to_xml() const {
  // Written by libplist, whose form (declaration, document type, tabs) the
  // daemon reads. Only requests, a few strings and integers, are written by
  // the program; tests write what they read.
  bool written = true;
  plist_t root = libplist_node(*node_, written);
  char* xml = nullptr;
  std::uint32_t length = 0;
  if (written) plist_to_xml(root, &xml, &length);
  plist_free(root);
  if (!written) return IoError{IoErrorKind::InvalidData, "the property list could not be written as XML: a date beyond 32-bit seconds"};
  if (!xml) return IoError{IoErrorKind::InvalidData, "the property list could not be written as XML"};
  std::string text(xml, length);
  plist_to_xml_free(xml);
  return text;
}

bool PropertyList::is_dictionary() const { return node_->is(Kind::Dictionary); }
bool PropertyList::is_array() const { return node_->is(Kind::Array); }

std::optional<PropertyList> PropertyList::member(const std::string& key) const {
  Value* item = node_->member(key);
  if (!item) return std::nullopt;
  return PropertyList(root_, item);
}

std::vector<PropertyList> PropertyList::elements() const {
  std::vector<PropertyList> out;
  if (!node_->is(Kind::Array)) return out;
  out.reserve(node_->item_count());
  for (std::size_t i = 0; i < node_->item_count(); ++i) out.push_back(PropertyList(root_, node_->items() + i));
  return out;
}

std::optional<std::string> PropertyList::as_string() const {
  if (!node_->is(Kind::String)) return std::nullopt;
  return std::string(node_->text());
}

std::optional<std::uint64_t> PropertyList::as_integer_bits() const {
  if (!node_->is(Kind::Integer)) return std::nullopt;
  return node_->bits();
}

}  // namespace zorvik
