#pragma once
// A look at a binary property list's shape before libplist reads it.
// libplist (2.2) recurses once per nesting level while it builds and frees a
// list, copies a binary object out again for every reference to it, clamps
// integers it cannot hold, stops the process when asked for a key holding a
// NUL, and says nothing about why a list failed. This check refuses what it
// cannot read safely, marks what it would misread, and names what was wrong.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "zorvik/core/io_result.hpp"

namespace zorvik::plist_shape {

struct Checked {
  std::optional<IoError> error;  // the list is refused
  std::string replacement;       // when not empty, the bytes to parse instead
};

// A binary list ("bplist00"): trailer, offsets, references, lengths and
// counts in bounds, no reference loop, no dictionary key holding a NUL,
// nesting within the limit, and what libplist would allocate for its values
// (a shared object once for every reference to it) within
// kPropertyListMaxValueBytes. A 128-bit integer
// beyond the 64-bit range comes back as a real.
Checked check_binary(const std::uint8_t* data, std::size_t size);

}  // namespace zorvik::plist_shape
