#pragma once
// Actions on the window shared by the event pump, the frame update and the
// status-bar thread, and the forced exit after a shutdown request.
#include <chrono>
#include <functional>

#include "zorvik/gui/control_center_module.hpp"
#include "zorvik/gui/gui_context.hpp"

namespace zorvik {

// How long the process lives at most after a shutdown request.
inline constexpr std::chrono::milliseconds kExitWatchdogDelay{800};

// Un-minimize, show, focus, then a repaint.
void show_window(GuiContext& gui);

// What the watchdog runs just before ending the process, so that queued log
// lines are written (start-up installs the log flush); it gets a small part
// of the watchdog's delay (kExitFlushBudget).
void set_exit_flush(std::function<void()> flush);

// Sleeps, flushes the standard streams and the log, then ends the process
// with status 0 without running static destructors, which other threads may
// still be using. Never returns.
[[noreturn]] void exit_watchdog();

// Starts exit_watchdog on a detached thread; a thread that cannot be
// started is fatal ("failed to spawn thread").
void start_exit_watchdog();

}  // namespace zorvik
