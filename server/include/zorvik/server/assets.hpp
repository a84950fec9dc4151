#pragma once
// The web client's files, compiled into the program, and the file server
// that answers GET requests from them.
#include <cstddef>
#include <span>
#include <string_view>

#include "zorvik/server/http_types.hpp"

namespace zorvik {

struct EmbeddedAsset {
  std::string_view name;                 // relative, "/" separators, no leading slash
  std::span<const unsigned char> bytes;  // part of the program image
};

// The whole table, sorted by name in byte order.
std::span<const EmbeddedAsset> embedded_assets();

// Exact, case-sensitive lookup by binary search; nullptr when absent.
const EmbeddedAsset* find_embedded_asset(std::string_view name);

// The content type for a file name by its extension (case-insensitive);
// "application/octet-stream" when the extension is unknown.
std::string_view content_type_for(std::string_view name);

// A complete answer for a requested path (already percent-decoded, no query):
// the file with its content type and cache headers, or 404 "404 Not Found".
HttpResponse serve_embedded_asset(std::string_view path);

}  // namespace zorvik
