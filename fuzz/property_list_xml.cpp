// The XML property-list reader, fed XML only (a binary list's header is
// skipped). Checked: a refusal is an invalid-data error with a reason; an
// accepted tree keeps the rules and limits of property_tree_check.hpp, a
// second read of the same bytes gives the same tree, and writing it as XML
// either works or says why. A slow or large input is a finding too:
// run_fuzzer.sh gives this target a low -timeout and -rss_limit_mb
// (options/property_list_xml.options).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_check.hpp"
#include "property_tree_check.hpp"
#include "zorvik/core/property_list.hpp"

using namespace zorvik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The reader takes a list for binary exactly when it starts so: XML only here.
  if (size >= 8 && std::memcmp(data, "bplist00", 8) == 0) return 0;
  auto parsed = PropertyList::parse(data, size);
  if (!parsed) {
    ZORVIK_FUZZ_CHECK(parsed.error().kind == IoErrorKind::InvalidData);
    ZORVIK_FUZZ_CHECK(!parsed.error().message.empty());
    return 0;
  }
  fuzz::check_tree(parsed->value());
  auto again = PropertyList::parse(data, size);
  ZORVIK_FUZZ_CHECK(again.ok());
  ZORVIK_FUZZ_CHECK(fuzz::same_tree(parsed->value(), again->value()));
  const auto xml = parsed->to_xml();
  ZORVIK_FUZZ_CHECK(xml.ok() || !xml.error().message.empty());
  return 0;
}
