# Turns the window's two font files into a C++ source holding their bytes.
# Run in script mode:
#   cmake -DSANS=... -DMONO=... -DOUTPUT=... -P embed_fonts.cmake
function(byte_array name path out)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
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

if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
