/*
 * Exported C entry point through which a loader runs the control center. It installs the launch's
 * exit flush, then runs the app with the launch's injector, event receiver and port. It reports
 * success or the error text in outcome, turning any std::exception into a failure.
 */
#include <exception>
#include <utility>

#include "zorvik/gui/control_center_app.hpp"
#include "zorvik/gui/control_center_module.hpp"
#include "zorvik/gui/window_actions.hpp"

extern "C" __attribute__((visibility("default"))) void zorvik_run_control_center(
    zorvik::ControlCenterLaunch& launch, zorvik::ControlCenterOutcome& outcome) {
  // Checked against the declared form, so the loader's cast stays right.
  [[maybe_unused]] constexpr zorvik::ControlCenterEntry checked = &zorvik_run_control_center;
  try {
    zorvik::set_exit_flush(std::move(launch.exit_flush));
    auto result = zorvik::run_control_center(std::move(launch.injector), std::move(*launch.ui_rx), launch.port);
    outcome.ok = result.ok();
    if (!result) outcome.error = result.error().message;
  } catch (const std::exception& e) {
    outcome.ok = false;
    outcome.error = e.what();
  }
}
