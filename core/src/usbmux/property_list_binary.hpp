#pragma once
// The reader of binary property lists ("bplist00"): one walk from the top
// object that reads each value from its own offset as it builds the tree,
// and enforces every limit as it goes.
#include <cstddef>
#include <cstdint>

#include "distinct_keys.hpp"
#include "property_value.hpp"
#include "zorvik/core/io_result.hpp"

namespace zorvik {

// Reads one binary property list into a tree of the project's own. An object
// referred to more than once is read, and counted against the limits, once
// for every reference, and through every path: the tree holds a copy each
// time, as its nesting does. Refused, with the reason:
// - a damaged trailer, or an offset, reference, length or count that points
//   or runs outside the objects (before the offset table);
// - a field of more than 8 bytes that holds a number of 2^64 or more;
// - a length or count that is not an integer marker of 1, 2, 4 or 8 bytes;
// - a marker no reader of the format takes alike: null, fill, URL, UUID,
//   sets, integers of more than 16 bytes, reals other than 4 or 8 bytes,
//   UIDs of more than 8 bytes;
// - ASCII text with a byte above 0x7F, UTF-16 text with a lone surrogate, a
//   date that is not a time of the years 1 to 9999;
// - a dictionary key that is not a string, that holds a NUL, or that its
//   dictionary holds twice, and more than kPropertyListMaxDictionaryKeys
//   keys in one dictionary;
// - a reference loop, nesting beyond kPropertyListMaxNesting, values taking
//   more than kPropertyListMaxValueBytes (kPropertyListNodeBytes for each,
//   and the bytes of its text or data).
// A 128-bit integer outside -2^63 .. 2^64 - 1 is read as a WideInteger. Text
// is read whole: a NUL inside a string value stays. `key_work`, where
// given, counts the work of finding keys held twice in both passes (the
// list is checked, then read).
IoResult<plist_value::Value> read_binary_property_list(const std::uint8_t* data, std::size_t size,
                                                      plist_keys::KeyWork* key_work = nullptr);

}  // namespace zorvik
