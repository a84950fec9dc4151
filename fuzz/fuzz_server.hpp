#pragma once
// One server state built as start-up builds it, with the injector that posts
// nothing, and its router: what the server-side fuzz targets drive.
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "fuzz_check.hpp"
#include "zorvik/core/latency_recorder.hpp"
#include "zorvik/core/mock_injector.hpp"
#include "zorvik/server/app_state.hpp"
#include "zorvik/server/router.hpp"

namespace zorvik::fuzz {

// One state per process, as one server has: the injector's display and
// preset change from input to input, as they would under real traffic. No
// UI event receiver, so events are dropped instead of piling up.
inline const AppState& app_state() {
  static const AppState state = [] {
    std::optional<UiEventReceiver> ui_rx;
    // The router never records events, so this file is never written.
    auto recorder = std::make_shared<LatencyRecorder>(std::filesystem::temp_directory_path() /
                                                      "zorvik-fuzz-unused.csv");
    AppState s = make_app_state(std::make_shared<MockInjector>(), std::move(recorder), 8765, ui_rx);
    return s;
  }();
  return state;
}

inline const Router& router() {
  static const std::shared_ptr<const Router> r = build_router(app_state());
  return *r;
}

inline bool is_visible_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

}  // namespace zorvik::fuzz
