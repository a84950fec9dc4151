#pragma once
// Whether a request's Origin could be a page this server itself served.
#include <cstdint>

#include "zorvik/server/http_types.hpp"

namespace zorvik {

enum class OriginVerdict {
  Admitted,   // no Origin, or one that passes the port and host tests
  NullOrigin, // the Origin is exactly "null"
  Forbidden,  // not a URI with a host, or failing the port or host test
};

// Pure: logs nothing; callers log and answer by the verdict.
OriginVerdict check_ws_origin(const HttpRequest& request, std::uint16_t port);

}  // namespace zorvik
