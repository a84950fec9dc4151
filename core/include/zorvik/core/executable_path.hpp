#pragma once
// The running executable's path, with the calling convention of macOS's
// _NSGetExecutablePath: 0 and the NUL-terminated path when it fits in
// *size bytes; otherwise -1 with *size set to the bytes needed. A macOS
// build forwards to the system call.
#include <cstdint>

namespace zorvik::platform {

int get_executable_path(char* buffer, std::uint32_t* size);

}  // namespace zorvik::platform
