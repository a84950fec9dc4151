#include "zorvik/cli/headless.hpp"

#include <csignal>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include <boost/asio/signal_set.hpp>

#include "zorvik/core/log.hpp"

namespace zorvik {

namespace {

struct CtrlC {
  std::mutex mutex;
  std::condition_variable fired_cv;
  bool fired = false;

  void fire() {
    {
      std::lock_guard lock(mutex);
      fired = true;
    }
    fired_cv.notify_all();
  }
  bool has_fired() {
    std::lock_guard lock(mutex);
    return fired;
  }
  void wait() {
    std::unique_lock lock(mutex);
    fired_cv.wait(lock, [&] { return fired; });
  }
};

}  // namespace

void run_headless(boost::asio::io_context& runtime, UiEventReceiver& ui_rx) {
  auto log = log_target("zorvik");
  auto ctrl_c = std::make_shared<CtrlC>();

  // From here on Ctrl+C no longer ends the process by itself. A handler that
  // cannot be installed counts as Ctrl+C, so the program still ends in order.
  boost::asio::signal_set signals(runtime);
  boost::system::error_code error;
  signals.add(SIGINT, error);
  if (error) {
    ctrl_c->fire();
  } else {
    signals.async_wait([ctrl_c](const boost::system::error_code&, int) { ctrl_c->fire(); });
  }

  bool queue_open = true;
  for (;;) {
    if (ctrl_c->has_fired()) {
      log->info("Ctrl+C received in headless mode. Exiting.");
      break;
    }
    if (!queue_open) {
      // Every sender is gone: only Ctrl+C can end the wait now.
      ctrl_c->wait();
      continue;
    }
    auto started = std::chrono::steady_clock::now();
    std::optional<UiEvent> event = ui_rx.receive_for(kHeadlessPollInterval);
    if (!event) {
      // The receive ends early without an event only when the queue is closed and empty.
      if (std::chrono::steady_clock::now() - started < kHeadlessPollInterval / 2) queue_open = false;
      continue;
    }
    if (std::holds_alternative<UiEvent::ShutdownRequested>(event->value)) {
      log->info("Shutdown requested via API in headless mode. Exiting.");
      break;
    }
    // Client, statistics and window events matter only to the window.
  }

  signals.cancel(error);
  signals.clear(error);
  // The tail runs next: a second Ctrl+C must not cut it short, so SIGINT
  // stays taken (ignored) instead of going back to its default action.
  std::signal(SIGINT, SIG_IGN);
}

}  // namespace zorvik
