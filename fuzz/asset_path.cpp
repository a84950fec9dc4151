// The embedded-file lookup with any requested path: percent-decoding gives
// valid UTF-8 or nothing, and the file server answers an entry of the table
// byte for byte, or 404, and nothing else.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_server.hpp"
#include "zorvik/server/assets.hpp"

using namespace zorvik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  if (const auto decoded = percent_decode_path(raw)) ZORVIK_FUZZ_CHECK(is_valid_utf8(*decoded));
  ZORVIK_FUZZ_CHECK(!content_type_for(raw).empty());

  std::string name(raw.substr(std::min(raw.find_first_not_of('/'), raw.size())));
  if (name.empty()) name = "index.html";
  std::replace(name.begin(), name.end(), '\\', '/');
  const EmbeddedAsset* asset = find_embedded_asset(name);

  const HttpResponse response = serve_embedded_asset(raw);
  if (asset == nullptr) {
    ZORVIK_FUZZ_CHECK(response.result_int() == 404);
    ZORVIK_FUZZ_CHECK(response.body() == "404 Not Found");
    return 0;
  }
  ZORVIK_FUZZ_CHECK(asset->name == name);
  ZORVIK_FUZZ_CHECK(response.result_int() == 200);
  const std::string_view file(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size());
  ZORVIK_FUZZ_CHECK(response.body() == file);
  ZORVIK_FUZZ_CHECK(!response["content-type"].empty() && !response["cache-control"].empty());
  return 0;
}
