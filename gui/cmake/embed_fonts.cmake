# Turns the window's two font files into a C++ source holding their bytes.
# Run in script mode:
#   cmake -DSANS=... -DMONO=... -DOUTPUT=... -P embed_fonts.cmake
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/embed_bytes.cmake")

function(byte_array name path out)
  embed_file_bytes("${path}" bytes size)
  set(${out} "alignas(16) const unsigned char ${name}[] = {\n${bytes}};\nconstexpr std::size_t ${name}Size = ${size};\n"
      PARENT_SCOPE)
endfunction()

byte_array(kSans "${SANS}" sans)
byte_array(kMono "${MONO}" mono)

set(content "// Generated at build time from the font files; do not edit.
#include \"embedded_fonts.hpp\"

namespace zorvik {
namespace {
${sans}
${mono}
}  // namespace

std::span<const unsigned char> embedded_sans_font() { return {kSans, kSansSize}; }
std::span<const unsigned char> embedded_mono_font() { return {kMono, kMonoSize}; }

}  // namespace zorvik
")

write_if_changed("${OUTPUT}" "${content}")
