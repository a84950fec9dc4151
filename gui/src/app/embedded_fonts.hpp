#pragma once
// The window's font files, compiled into it: DejaVu Sans for every
// proportional style, DejaVu Sans Mono for the monospace one.
#include <cstddef>
#include <span>

namespace zorvik {

std::span<const unsigned char> embedded_sans_font();
std::span<const unsigned char> embedded_mono_font();

}  // namespace zorvik
