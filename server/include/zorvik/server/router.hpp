#pragma once
// The HTTP routes of the server, in order, with the cross-origin layer.
#include <memory>

#include "zorvik/server/app_state.hpp"
#include "zorvik/server/http_types.hpp"

namespace zorvik {

class Router {
 public:
  virtual ~Router() = default;
  // Answers one request; thread-safe, called concurrently from worker threads.
  virtual HandlerResult handle(HttpRequest& request, const ConnectionInfo& info) const = 0;
};

std::shared_ptr<const Router> build_router(AppState state);

}  // namespace zorvik
