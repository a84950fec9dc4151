#pragma once
// Runs the Control Center from its module, which sits beside the executable
// (see zorvik/gui/control_center_module.hpp). The module's path comes only
// from the executable's own location.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <variant>

#include "zorvik/core/injector.hpp"
#include "zorvik/core/result.hpp"
#include "zorvik/server/ui_event_queue.hpp"

namespace zorvik {

// Where the module is looked for: the folder of the running executable.
Result<std::filesystem::path> control_center_module_path();

// Loads the module and runs the GUI on the calling (main) thread until the
// window closed for good; a module that cannot be loaded is an error like a
// window that cannot be made.
Result<std::monostate> run_control_center_module(std::shared_ptr<Injector> injector, UiEventReceiver ui_rx,
                                                 std::uint16_t port, std::function<void()> exit_flush);

}  // namespace zorvik
