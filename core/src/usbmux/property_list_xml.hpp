#pragma once
// The reader of XML property lists: expat's streaming parser, with the tree
// built from its callbacks and every limit enforced as the document is read.
#include <cstddef>
#include <string_view>

#include "property_value.hpp"
#include "zorvik/core/io_result.hpp"

namespace zorvik {

// Reads one XML property list: a <plist> element holding one value (or that
// value alone as the root). Refused, with the reason: nesting of arrays and
// dictionaries beyond kPropertyListMaxNesting, values taking more than
// kPropertyListMaxValueBytes (kPropertyListNodeBytes for each value and key
// plus the bytes of its text, counted as the text arrives), a dictionary of
// more than kPropertyListMaxDictionaryKeys keys or holding a key twice, a
// document type other than the property list's own, an internal subset, an
// entity declaration or an entity that is not defined, a processing
// instruction, unknown elements, attributes on any element but <plist>,
// elements inside a leaf value, text outside leaf values, markup (a tag, a
// comment) longer than 256 KiB, and anything expat finds malformed.
// External definitions are never loaded.
IoResult<plist_value::Value> read_xml_property_list(std::string_view document);

}  // namespace zorvik
