# Turns every file under WEB_DIR into a C++ source holding a table of
# {name, bytes}, sorted by name in byte order. Run in script mode:
#   cmake -DWEB_DIR=... -DOUTPUT=... -P embed_assets.cmake
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/embed_bytes.cmake")

file(GLOB_RECURSE files RELATIVE "${WEB_DIR}" "${WEB_DIR}/*")
list(SORT files COMPARE STRING)

set(arrays "")
set(entries "")
set(index 0)
foreach(name IN LISTS files)
  embed_file_bytes("${WEB_DIR}/${name}" bytes size)
  # A trailing 0 keeps empty files legal arrays.
  string(APPEND arrays "alignas(16) const unsigned char kFile${index}[] = {\n${bytes}0};\n")
  string(APPEND entries "    {\"${name}\", {kFile${index}, ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(content "// Generated at build time from the web client's folder; do not edit.
#include \"zorvik/server/assets.hpp\"

namespace zorvik {
namespace {
${arrays}
const EmbeddedAsset kAssets[] = {
${entries}};
}  // namespace

std::span<const EmbeddedAsset> embedded_assets() { return kAssets; }

}  // namespace zorvik
")

write_if_changed("${OUTPUT}" "${content}")
