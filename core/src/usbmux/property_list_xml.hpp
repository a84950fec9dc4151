#pragma once
// The reader of XML property lists: expat's streaming parser, with the tree
// built from its callbacks and every limit enforced as the document is read.
#include <cstddef>
#include <string_view>

#include "distinct_keys.hpp"
#include "property_value.hpp"
#include "zorvik/core/io_result.hpp"

namespace zorvik {

// Reads one XML property list: a <plist> element holding one value (or that
// value alone as the root), in the encoding it declares (UTF-8, UTF-16,
// ISO-8859-1 or US-ASCII; UTF-8 when it declares none). Every value is read
// as Python's plistlib, the standard reader, reads it, or the list is
// refused. Refused, with the reason: nesting of arrays and dictionaries
// beyond kPropertyListMaxNesting, values taking more than
// kPropertyListMaxValueBytes (kPropertyListNodeBytes for each value and key
// plus the bytes of its text in UTF-8, counted as the text arrives), a
// dictionary of more than kPropertyListMaxDictionaryKeys keys or holding a
// key twice, a document type other than the property list's own, an
// internal subset, an entity declaration or an entity that is not defined,
// a processing instruction, unknown elements, attributes on any element but
// <plist>, elements inside a leaf value, text outside leaf values, markup (a
// tag, a comment, a declaration) longer than 256 KiB from its '<' to its
// '>', an integer that is not decimal digits with an optional sign and white
// space around nor "0x" and hex digits (or has more than 4300 decimal
// digits), a real that is not a decimal number, "inf", "infinity" or "nan",
// a date that is not a real date and time written YYYY-MM-DD[THH[:MM[:SS]]]Z,
// data that is not base64 with its padding, another encoding or one that the
// bytes belie, and anything else expat finds malformed. An integer beyond
// -2^63 .. 2^64 - 1 is read as a WideInteger. External definitions are
// never loaded. `key_work`, where given, counts the work of finding keys
// held twice.
IoResult<plist_value::Value> read_xml_property_list(std::string_view document,
                                                   plist_keys::KeyWork* key_work = nullptr);

// Expat alone on `document`, with no handler, given it as
// read_xml_property_list gives it: the floor the reader's own time is
// measured against. Whether expat found the document well-formed.
bool parse_with_expat_alone(std::string_view document);

}  // namespace zorvik
