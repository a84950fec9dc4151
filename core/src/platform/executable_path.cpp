#include "zorvik/core/executable_path.hpp"

#include <unistd.h>

#include <cstring>
#include <string>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace zorvik::platform {

int get_executable_path(char* buffer, std::uint32_t* size) {
#ifdef __APPLE__
  return _NSGetExecutablePath(buffer, size);
#else
  // The link as the kernel reports it; like the macOS call, nothing here
  // resolves it further.
  std::string path(4096, '\0');
  for (;;) {
    ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0) {
      *size = 0;
      return -1;
    }
    if (static_cast<std::size_t>(length) < path.size()) {
      path.resize(static_cast<std::size_t>(length));
      break;
    }
    path.resize(path.size() * 2);
  }
  const auto needed = static_cast<std::uint32_t>(path.size() + 1);
  if (!buffer || *size < needed) {
    *size = needed;
    return -1;
  }
  std::memcpy(buffer, path.c_str(), needed);
  return 0;
#endif
}

}  // namespace zorvik::platform
