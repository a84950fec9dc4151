#pragma once
// The Control Center is built as a module of its own, loaded at run time
// only when the window is wanted: a headless server never maps the window
// system and toolkit libraries, and starts without paying for them. The
// module takes everything else (logging, the queue, the injector) from the
// executable that loads it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "zorvik/core/injector.hpp"
#include "zorvik/server/ui_event_queue.hpp"

namespace zorvik {

struct ControlCenterLaunch {
  std::shared_ptr<Injector> injector;
  UiEventReceiver* ui_rx = nullptr;  // the module moves the receiver out
  std::uint16_t port = 0;
  // What the exit watchdog runs just before it ends the process, within kExitFlushBudget.
  std::function<void()> exit_flush;
};

inline constexpr std::chrono::milliseconds kExitFlushBudget{100};

struct ControlCenterOutcome {
  bool ok = false;
  std::string error;  // why the GUI failed, when it did
};

// The module's one entry point, looked up by this name: runs the whole GUI
// on the calling (main) thread and returns when the window closed for good.
inline constexpr const char* kControlCenterEntryName = "zorvik_run_control_center";
using ControlCenterEntry = void (*)(ControlCenterLaunch& launch, ControlCenterOutcome& outcome);

}  // namespace zorvik
