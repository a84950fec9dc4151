// The XML property-list reader, fed XML only (a binary list's header is
// skipped). Checked: a refusal is an invalid-data error with a reason; an
// accepted tree nests no deeper than 64 levels and its values fit in 64 MiB
// as this target counts them, measured through the public API (arrays by
// their elements; dictionaries, whose members the API reads only by key,
// through the XML the tree writes); it writes XML, and a second read of the
// same bytes gives the same tree. The limits are this target's own figures,
// not the library's constants, so raising those is a finding here. A slow or
// large input is a finding too: run_fuzzer.sh gives this target a low
// -timeout and -rss_limit_mb (options/property_list_xml.options).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.hpp"
#include "zorvik/core/property_list.hpp"

using namespace zorvik;

namespace {

constexpr std::size_t kMaxLevels = 64;
constexpr std::uint64_t kMaxValueBytes = std::uint64_t{64} << 20;
// What this target counts for one value or key besides its text.
constexpr std::uint64_t kValueBytes = 128;

// Arrays and dictionaries inside one another, arrays walked by their
// elements (a dictionary is a level whose members are not reached).
std::size_t api_levels(const PropertyList& root) {
  if (!root.is_array() && !root.is_dictionary()) return 0;
  std::size_t deepest = 1;
  std::vector<std::pair<PropertyList, std::size_t>> pending;
  for (auto& element : root.elements()) pending.emplace_back(std::move(element), 1);
  while (!pending.empty()) {
    auto [node, above] = std::move(pending.back());
    pending.pop_back();
    if (!node.is_array() && !node.is_dictionary()) continue;
    deepest = std::max(deepest, above + 1);
    ZORVIK_FUZZ_CHECK(deepest <= kMaxLevels);
    for (auto& element : node.elements()) pending.emplace_back(std::move(element), above + 1);
  }
  return deepest;
}

struct Measured {
  std::size_t levels = 0;
  std::uint64_t bytes = 0;
};

// The tree as the XML it writes: every value and key element a value, its
// text (escaped, so at least as long as the value's) added; arrays and
// dictionaries, empty ones written <array/> included, as levels. The writer
// escapes '<' in text, so every '<' opens a tag.
Measured measure_written(std::string_view xml) {
  Measured measured;
  std::size_t open = 0;
  bool in_plist = false;
  std::size_t at = 0;
  while (at < xml.size()) {
    const std::size_t lt = xml.find('<', at);
    if (lt == std::string_view::npos) break;
    if (in_plist) measured.bytes += lt - at;  // text between tags
    const std::size_t gt = xml.find('>', lt);
    ZORVIK_FUZZ_CHECK(gt != std::string_view::npos);
    const std::string_view tag = xml.substr(lt + 1, gt - lt - 1);
    at = gt + 1;
    if (tag.empty() || tag[0] == '?' || tag[0] == '!') continue;
    if (tag.starts_with("plist")) {
      in_plist = true;
      continue;
    }
    if (tag == "/plist") break;
    const bool closing = tag[0] == '/';
    const bool empty = tag.back() == '/';
    const std::string_view name = closing ? tag.substr(1) : empty ? tag.substr(0, tag.size() - 1) : tag;
    const bool container = name == "array" || name == "dict";
    if (closing) {
      if (container) --open;
      continue;
    }
    measured.bytes += kValueBytes;
    if (container) {
      measured.levels = std::max(measured.levels, open + 1);
      if (!empty) ++open;
    }
  }
  return measured;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The reader takes a list for binary exactly when it starts so: XML only here.
  if (size >= 8 && std::memcmp(data, "bplist00", 8) == 0) return 0;
  auto parsed = PropertyList::parse(data, size);
  if (!parsed) {
    ZORVIK_FUZZ_CHECK(parsed.error().kind == IoErrorKind::InvalidData);
    ZORVIK_FUZZ_CHECK(!parsed.error().message.empty());
    return 0;
  }
  const std::size_t levels = api_levels(*parsed);
  const auto xml = parsed->to_xml();
  ZORVIK_FUZZ_CHECK(xml.ok());
  const Measured written = measure_written(xml.value());
  ZORVIK_FUZZ_CHECK(written.levels <= kMaxLevels);
  ZORVIK_FUZZ_CHECK(written.bytes <= kMaxValueBytes);
  ZORVIK_FUZZ_CHECK(written.levels >= levels);

  // The same bytes read again give the same tree.
  auto again = PropertyList::parse(data, size);
  ZORVIK_FUZZ_CHECK(again.ok());
  const auto xml_again = again->to_xml();
  ZORVIK_FUZZ_CHECK(xml_again.ok() && xml_again.value() == xml.value());
  return 0;
}
