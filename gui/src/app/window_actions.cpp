#include "zorvik/gui/window_actions.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "zorvik/core/log.hpp"

namespace zorvik {

namespace {
std::mutex flush_mutex;
std::function<void()>* exit_flush = nullptr;  // never freed: read at process end
}  // namespace

void show_window(GuiContext& gui) {
  gui.send_viewport_command(ViewportCommand::minimized(false));
  gui.send_viewport_command(ViewportCommand::visible(true));
  gui.send_viewport_command(ViewportCommand::focus());
  gui.request_repaint();
}

void set_exit_flush(std::function<void()> flush) {
  std::lock_guard lock(flush_mutex);
  if (!exit_flush) exit_flush = new std::function<void()>;
  *exit_flush = std::move(flush);
}

void exit_watchdog() {
  std::this_thread::sleep_for(kExitWatchdogDelay - kExitFlushBudget);
  {
    std::lock_guard lock(flush_mutex);
    if (exit_flush && *exit_flush) (*exit_flush)();
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // _exit: the main thread and the runtime may still be using objects that
  // static destruction would tear down under them.
  ::_exit(0);
}

void start_exit_watchdog() {
  try {
    std::thread(exit_watchdog).detach();
  } catch (const std::system_error&) {
    log_target("zorvik_gui::app")->critical("failed to spawn thread");
    std::fflush(stdout);
    std::fflush(stderr);
    std::abort();
  }
}

}  // namespace zorvik
