/*
 * Finds the Control Center module beside the running executable, loads it with dlopen and calls
 * its exported entry point, which runs the GUI on the calling thread. An unknown path, a failed
 * load, a missing symbol and a failing outcome from the entry all come back as an Error.
 */
#include "zorvik/cli/control_center_loader.hpp"

#include <dlfcn.h>

#include <string>
#include <utility>

#include "zorvik/core/executable_path.hpp"
#include "zorvik/gui/control_center_module.hpp"

namespace zorvik {

Result<std::filesystem::path> control_center_module_path() {
  std::uint32_t size = 0;
  // The first call, with no buffer, only learns the size; the path is then read into a buffer of
  // that size and cut at its first null character.
  platform::get_executable_path(nullptr, &size);
  if (size == 0) return Error{"the running program's path is unknown"};
  std::string path(size, '\0');
  if (platform::get_executable_path(path.data(), &size) != 0) return Error{"the running program's path is unknown"};
  path.resize(path.find('\0'));
  return std::filesystem::path(path).parent_path() / ZORVIK_CONTROL_CENTER_MODULE;
}

Result<std::monostate> run_control_center_module(std::shared_ptr<Injector> injector, UiEventReceiver ui_rx,
                                                 std::uint16_t port, std::function<void()> exit_flush) {
  auto path = control_center_module_path();
  if (!path) return path.error();
  // Never unloaded: the GUI's threads may outlive the window.
  void* module = ::dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* why = ::dlerror();
    return Error{"the Control Center module could not be loaded: " + std::string(why ? why : path->string())};
  }
  auto entry = reinterpret_cast<ControlCenterEntry>(::dlsym(module, kControlCenterEntryName));
  if (!entry) return Error{"the Control Center module has no entry point: " + path->string()};
  // ui_rx is passed by address, so it must outlive the entry call; as this function's parameter,
  // it does.
  ControlCenterLaunch launch{std::move(injector), &ui_rx, port, std::move(exit_flush)};
  ControlCenterOutcome outcome;
  entry(launch, outcome);
  if (!outcome.ok) return Error{outcome.error};
  return std::monostate{};
}

}  // namespace zorvik
