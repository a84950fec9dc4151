#include "zorvik/cli/startup.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "zorvik/cli/args.hpp"
#include "zorvik/cli/control_center_loader.hpp"
#include "zorvik/cli/headless.hpp"
#include "zorvik/cli/logging.hpp"
#include "zorvik/cli/shutdown_client.hpp"
#include "zorvik/cli/usbmux_endpoint.hpp"
#include "zorvik/core/latency_recorder.hpp"
#include "zorvik/core/log.hpp"
#include "zorvik/core/mac_injector.hpp"
#include "zorvik/core/mock_injector.hpp"
#include "zorvik/core/service_advertiser.hpp"
#include "zorvik/gui/control_center_module.hpp"
#include "zorvik/server/app_state.hpp"
#include "zorvik/server/connection_executors.hpp"
#include "zorvik/server/http_server.hpp"
#include "zorvik/server/router.hpp"
#include "zorvik/server/usb_watcher.hpp"

namespace zorvik {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr int kListenBacklog = 128;
constexpr int kBindFailedStatus = 1;
constexpr int kGuiFailedStatus = 1;
// Queued file lines get this long to reach the disk before the process ends.
constexpr std::chrono::milliseconds kLogDrainLimit{1000};

// One io_context per processor core, each run by one thread of its own.
// Connections are spread over them and stay where they start, so the
// handlers of one connection never hand work to another thread. The first
// also carries the listener and the signal handling. The USB watcher has one
// more, with a thread of its own that no connection shares: whatever
// usbmuxd sends is read and parsed there, however long that takes, and its
// tunnels are served on the connection io_contexts.
class Runtime {
 public:
  Runtime() {
    const unsigned count = thread_count();
    // A hint of 1: run by one thread, so handlers it posts to itself skip the locks.
    watcher_ = std::make_unique<asio::io_context>(1);
    work_.push_back(asio::make_work_guard(*watcher_));
    for (unsigned i = 0; i < count; ++i) {
      contexts_.push_back(std::make_unique<asio::io_context>(1));
      work_.push_back(asio::make_work_guard(*contexts_.back()));
    }
    try {
      threads_.emplace_back([this] { run_worker(*watcher_); });
      for (auto& context : contexts_) {
        threads_.emplace_back([this, io = context.get()] { run_worker(*io); });
      }
    } catch (...) {
      // Join the workers already running before the failure is reported.
      stop();
      throw;
    }
  }
  // Each io_context destroys the tasks still suspended on it, and with them
  // what they hold of other io_contexts, which must still be there: the
  // first goes first (its pending accept holds a socket of another
  // connection io_context), the watcher's last (a USB session holds a strand
  // of the watcher's, to wake the connect loop waiting for it; the watcher's
  // tasks hold nothing of the others but their plain executors).
  ~Runtime() {
    stop();
    for (auto& context : contexts_) context.reset();
    watcher_.reset();
  }

  asio::io_context& context() { return *contexts_.front(); }
  asio::io_context& watcher_context() { return *watcher_; }

  ConnectionExecutors connection_executors() {
    std::vector<ConnectionExecutors::Executor> executors;
    for (auto& context : contexts_) executors.push_back(context->get_executor());
    return ConnectionExecutors(std::move(executors));
  }

  // Stops every task where it is suspended and joins the threads; the tasks'
  // state is destroyed with the io_contexts.
  void stop() {
    work_.clear();
    watcher_->stop();
    for (auto& context : contexts_) context->stop();
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  static unsigned thread_count() { return std::max(1u, std::thread::hardware_concurrency()); }

  void run_worker(asio::io_context& context) {
    // One failing handler must not take the whole server down.
    for (;;) {
      try {
        context.run();
        return;
      } catch (const std::exception& e) {
        log_target("zorvik")->error("Unhandled error in a server task: {}", e.what());
      }
    }
  }

  std::unique_ptr<asio::io_context> watcher_;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace

int run_zorvik(int argc, char** argv) {
  ArgsOutcome parsed = parse_args(argc, argv);
  if (!parsed.args) {
    std::fputs(parsed.out.c_str(), stdout);
    std::fputs(parsed.err.c_str(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    return parsed.exit_code;
  }
  const Args args = *parsed.args;

  if (args.shutdown) send_shutdown_request(args.port);

  const std::filesystem::path log_folder = init_logging();
  auto log = log_target("zorvik");
  log->info("Zorvik Suite v0.7.1 initializing. Logs: {}", log_folder.string());

  std::shared_ptr<Injector> injector;
  if (args.mock) {
    injector = std::make_shared<MockInjector>();
  } else {
    injector = std::make_shared<MacInjector>();  // reads the display list once
  }

  auto recorder = std::make_shared<LatencyRecorder>(create_benchmark_csv(log_folder));
  std::optional<UiEventReceiver> ui_rx;
  AppState state = make_app_state(injector, recorder, args.port, ui_rx);

  std::optional<Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fatal: the async runtime failed to start: %s\n", e.what());
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
  }

  const std::string requested = "0.0.0.0:" + std::to_string(args.port);
  tcp::acceptor acceptor(runtime->context());
  try {
    tcp::endpoint endpoint(tcp::v4(), args.port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(kListenBacklog);
  } catch (const boost::system::system_error& e) {
    log->error("Failed to bind Zorvik server to {}: {}", requested, e.code().message());
    runtime->stop();
    flush_logging(kLogDrainLimit);
    return kBindFailedStatus;
  }
  // With port 0 the system picked the port: clients must be told the real one.
  const std::uint16_t port = acceptor.local_endpoint().port();
  state.port = port;
  log->info("Zorvik Server listening on http://0.0.0.0:{}", port);

  ServiceAdvertiser advertiser("", port);
  if (dns_sd_enabled_by_environment()) {
    advertiser = advertise_service(port);
  } else {
    log->info("DNS-SD advertising is off (ZORVIK_DNSSD=off).");
  }

  run_http_server(std::move(acceptor), build_router(state), {}, runtime->connection_executors());
  asio::co_spawn(runtime->watcher_context(),
                 watch_usb_devices(state, usbmux_endpoint_from_environment(), runtime->connection_executors()),
                 asio::detached);

  bool gui_failed = false;
  if (args.headless) {
    log->info("Running in headless mode. Press Ctrl+C or send POST /api/shutdown to stop.");
    run_headless(runtime->context(), *ui_rx);
    ui_rx.reset();
  } else {
    UiEventReceiver receiver = std::move(*ui_rx);
    ui_rx.reset();
    // The exit watchdog ends the process without the rest of the tail: let
    // the goodbyes of a registration already withdrawn leave, and the
    // queued log lines reach the file, first.
    auto gui = run_control_center_module(injector, std::move(receiver), port, [] {
      wait_for_goodbyes(kExitFlushBudget / 4);
      flush_logging(kExitFlushBudget / 2);
    });
    if (!gui) {
      log->error("The Control Center GUI exited with an error: Error {{ message: \"{}\" }}", gui.error().message);
      gui_failed = true;
    }
  }

  log->info("Shutting down mDNS discovery...");
  stop_advertising(advertiser);
  log->info("Zorvik Suite shutdown complete.");

  // Sessions are dropped without their end steps: stop them first, then
  // release a pen they left down and write the pending benchmark rows.
  runtime->stop();
  finish_serving(*injector, *recorder);
  runtime.reset();

  flush_logging(kLogDrainLimit);
  // A window that never opened is a failed run, even though the server stopped in order.
  return gui_failed ? kGuiFailedStatus : 0;
}

}  // namespace zorvik
