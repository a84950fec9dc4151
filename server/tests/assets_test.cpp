/*
 * Checks the embedded web asset table against the files under ZORVIK_WEB_DIR on disk: the same set
 * of names, byte-identical contents, sorted by name, and find_embedded_asset returning the table's
 * own entry. It also pins down exact-match lookup, content types chosen from the extension
 * regardless of letter case, and how serve_embedded_asset turns a request path into a 200 with the
 * file or a plain-text 404.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "zorvik/server/assets.hpp"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

// Keys are paths relative to the root with forward slashes (generic_string), so they match the
// table's names on any platform; only regular files are read, so directories such as "icons" never
// become keys.
std::map<std::string, std::string> web_files_on_disk() {
  std::map<std::string, std::string> files;
  const fs::path root(ZORVIK_WEB_DIR);
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    files[fs::relative(e.path(), root).generic_string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

std::string bytes_of(const EmbeddedAsset& a) {
  // Copies the asset's bytes into a std::string so they compare directly with the contents read
  // from disk.
  return std::string(reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size());
}

TEST(EmbeddedAssets, TableHoldsEveryWebFileSortedByName) {
  const auto on_disk = web_files_on_disk();
  const auto table = embedded_assets();
  // Equal sizes plus every table name being found on disk below means the table and the directory
  // hold exactly the same files.
  ASSERT_EQ(table.size(), on_disk.size());
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                             [](const EmbeddedAsset& a, const EmbeddedAsset& b) { return a.name < b.name; }));
  for (const auto& asset : table) {
    const auto it = on_disk.find(std::string(asset.name));
    ASSERT_NE(it, on_disk.end()) << asset.name;
    EXPECT_EQ(bytes_of(asset), it->second) << asset.name;
    // Lookup must hand back a pointer into this same table, not an equal entry somewhere else.
    EXPECT_EQ(find_embedded_asset(asset.name), &asset);
  }
  for (const char* name : {"index.html", "app.js", "styles.css", "manifest.json", "sw.js", "icons/icon.svg",
                           "icons/icon-192.png", "icons/icon-512.png", "icons/apple-touch-icon.png"}) {
    EXPECT_NE(find_embedded_asset(name), nullptr) << name;
  }
}

TEST(EmbeddedAssets, LookupIsExact) {
  // Each name differs from a real asset only by case, a leading slash or dot segment, a doubled or
  // trailing slash, a directory, or a shortened extension; lookup does no normalising, so every
  // one must miss.
  for (const char* name : {"Index.html", "/index.html", "./index.html", "icons//icon.svg", "icons/../index.html",
                           "icons", "icons/", "", "zzz", "index.htm"}) {
    EXPECT_EQ(find_embedded_asset(name), nullptr) << name;
  }
}

TEST(EmbeddedAssets, ContentTypesByExtension) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"app.js", "text/javascript"},          {"index.html", "text/html"},
      {"styles.css", "text/css"},             {"manifest.json", "application/json"},
      {"icons/icon.svg", "image/svg+xml"},    {"icons/icon-192.png", "image/png"},
      {"PHOTO.PNG", "image/png"},             {"a.Js", "text/javascript"},
      {"noextension", "application/octet-stream"}, {"archive.unknownext", "application/octet-stream"},
      {"trailingdot.", "application/octet-stream"},
  };
  // "PHOTO.PNG" and "a.Js" get the same types as their lowercase forms; no extension, an unknown
  // one, or a name ending in a dot falls back to application/octet-stream.
  for (const auto& [name, type] : cases) EXPECT_EQ(content_type_for(name), type) << name;
}

TEST(EmbeddedAssets, ServeNormalisesOnlyLeadingSlashesAndBackslashes) {
  const auto on_disk = web_files_on_disk();
  // Leading slashes are stripped, and a path with nothing left after that is served as index.html.
  for (const char* path : {"", "/", "//", "//index.html", "index.html"}) {
    const auto response = serve_embedded_asset(path);
    EXPECT_EQ(response.result_int(), 200) << path;
    EXPECT_EQ(response.body(), on_disk.at("index.html")) << path;
  }
  // The backslash is turned into a forward slash before lookup, and the content type follows the
  // resulting name.
  const auto backslash = serve_embedded_asset("icons\\icon.svg");
  EXPECT_EQ(backslash.result_int(), 200);
  EXPECT_EQ(backslash.body(), on_disk.at("icons/icon.svg"));
  EXPECT_EQ(backslash[boost::beast::http::field::content_type], "image/svg+xml");

  // A miss gives 404 with a fixed plain-text body rather than an empty response.
  const auto missing = serve_embedded_asset("missing.js");
  EXPECT_EQ(missing.result_int(), 404);
  EXPECT_EQ(missing.body(), "404 Not Found");
  EXPECT_EQ(missing[boost::beast::http::field::content_type], "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace zorvik
