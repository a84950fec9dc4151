// The binary property-list reader, fed binary lists only (the header is put
// in front of an input that lacks it). Checked: a refusal is an invalid-data
// error with a reason; an accepted tree keeps the rules and limits of
// property_tree_check.hpp, and a second read of the same bytes gives the
// same tree. A slow or large input is a finding too: run_fuzzer.sh gives
// this target a low -timeout and -rss_limit_mb
// (options/property_list_binary.options).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.hpp"
#include "property_tree_check.hpp"
#include "zorvik/core/property_list.hpp"

using namespace zorvik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes;
  if (size < 8 || std::memcmp(data, "bplist00", 8) != 0) bytes = "bplist00";
  bytes.append(reinterpret_cast<const char*>(data), size);
  const auto* list = reinterpret_cast<const std::uint8_t*>(bytes.data());
  auto parsed = PropertyList::parse(list, bytes.size());
  if (!parsed) {
    ZORVIK_FUZZ_CHECK(parsed.error().kind == IoErrorKind::InvalidData);
    ZORVIK_FUZZ_CHECK(parsed.error().message.starts_with("binary property list: "));
    return 0;
  }
  fuzz::check_tree(parsed->value());
  auto again = PropertyList::parse(list, bytes.size());
  ZORVIK_FUZZ_CHECK(again.ok());
  ZORVIK_FUZZ_CHECK(fuzz::same_tree(parsed->value(), again->value()));
  return 0;
}
