/*
 * Answers requests for files built into the program: the path becomes an asset name,
 * find_embedded_asset looks it up by binary search in the embedded table, and serve_embedded_asset
 * answers 404, or 200 with the bytes, a Content-Type taken from the name's extension and caching
 * headers chosen by that extension. Both binary searches need their tables in ascending byte order
 * of the key they compare.
 */
#include "zorvik/server/assets.hpp"

#include <algorithm>
#include <string>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "zorvik/core/ascii_text.hpp"

namespace zorvik {

namespace http = boost::beast::http;

namespace {

struct ExtensionType {
  std::string_view extension;  // lower case
  std::string_view type;
};

// Sorted by extension for binary search.
constexpr ExtensionType kExtensionTypes[] = {
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"gif", "image/gif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"mjs", "text/javascript"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xml", "text/xml"},
};

// Unlike content_type_for, this match is case-sensitive: "INDEX.HTML" is not matched and gets the
// day-long cache.
bool ends_with_no_cache_extension(std::string_view name) {
  return name.ends_with(".html") || name.ends_with(".js") || name.ends_with(".css");
}

}  // namespace

// lower_bound needs embedded_assets() sorted by name with the same < ordering; it lands on the
// first name not less than `name`, and only an exact match is returned, else nullptr.
const EmbeddedAsset* find_embedded_asset(std::string_view name) {
  const auto table = embedded_assets();
  const auto it = std::lower_bound(table.begin(), table.end(), name,
                                   [](const EmbeddedAsset& a, std::string_view n) { return a.name < n; });
  if (it == table.end() || it->name != name) return nullptr;
  return &*it;
}

std::string_view content_type_for(std::string_view name) {
  // The extension is what follows the last dot: "app.min.js" gives "js". "LICENSE" has none, and
  // "x." or "dir.v2/file" give extensions no row holds, so all three get application/octet-stream.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  // Lower-cased so that "LOGO.PNG" finds the "png" row.
  const std::string extension = ascii_lower(name.substr(dot + 1));
  const auto it = std::lower_bound(std::begin(kExtensionTypes), std::end(kExtensionTypes), extension,
                                   [](const ExtensionType& e, const std::string& x) { return e.extension < x; });
  if (it == std::end(kExtensionTypes) || it->extension != extension) return "application/octet-stream";
  return it->type;
}

HttpResponse serve_embedded_asset(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  // Leading slashes are gone by now, so "/" and "" both serve index.html and "//app.js" looks up
  // "app.js"; backslashes then become slashes, so "css\site.css" finds "css/site.css".
  std::string name = path.empty() ? std::string("index.html") : std::string(path);
  std::replace(name.begin(), name.end(), '\\', '/');

  HttpResponse response;
  response.version(11);
  const EmbeddedAsset* asset = find_embedded_asset(name);
  if (asset == nullptr) {
    response.result(http::status::not_found);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = "404 Not Found";
    response.prepare_payload();
    return response;
  }
  response.result(http::status::ok);
  response.set(http::field::content_type, content_type_for(name));
  if (ends_with_no_cache_extension(name)) {
    response.set(http::field::cache_control, "no-cache, no-store, must-revalidate");
    response.set(http::field::pragma, "no-cache");
    response.set(http::field::expires, "0");
  } else {
    response.set(http::field::cache_control, "public, max-age=86400");
  }
  response.body().assign(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size());
  response.prepare_payload();
  return response;
}

}  // namespace zorvik
