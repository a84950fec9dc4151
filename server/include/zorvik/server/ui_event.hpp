#pragma once
// Events from the sessions, the HTTP API and the USB watcher to the window,
// or to the headless loop when there is no window.
#include <cstdint>
#include <string>
#include <variant>

#include "zorvik/core/latency_recorder.hpp"

namespace zorvik {

struct UiEvent {
  struct ClientConnected {
    std::string device;
    std::string label;
    bool is_usb = false;
  };
  struct NoClient {};
  struct PenActivity {
    std::string action;
    float pressure = 0.0f;
    std::int16_t tilt_x = 0;
    std::int16_t tilt_y = 0;
  };
  struct Stats {
    LatencyStats stats;
  };
  struct MonitorSelected {
    std::int32_t index = 0;
  };
  struct ShowWindow {};
  struct ShutdownRequested {};
  struct UsbAttached {
    std::uint32_t device_id = 0;
  };
  struct UsbDetached {
    std::uint32_t device_id = 0;
  };

  // Declaration order is the variant index.
  std::variant<ClientConnected, NoClient, PenActivity, Stats, MonitorSelected, ShowWindow,
               ShutdownRequested, UsbAttached, UsbDetached>
      value;
};

}  // namespace zorvik
