#pragma once
// The devices the USB watcher serves: device id to that device's cancel
// sender. Removing an entry drops its sender and so ends the device's
// connect loop and session. Nothing awaits while holding the lock, so a
// plain mutex serves.
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "zorvik/server/cancel_signal.hpp"

namespace zorvik {

struct TrackedDevices {
  std::mutex mutex;
  std::unordered_map<std::uint32_t, CancelSender> devices;
};

}  // namespace zorvik
