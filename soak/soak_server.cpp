#include "soak_server.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "zorvik/core/latency_recorder.hpp"
#include "zorvik/core/mock_injector.hpp"
#include "zorvik/server/app_state.hpp"
#include "zorvik/server/http_server.hpp"
#include "zorvik/server/router.hpp"
#include "zorvik/server/usb_watcher.hpp"

namespace zorvik::soak {

namespace net = boost::asio;
using tcp = net::ip::tcp;

int run_soak_server(const std::filesystem::path& log_dir, std::uint16_t usbmuxd_port) {
  net::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();

  auto recorder = std::make_shared<LatencyRecorder>(create_benchmark_csv(log_dir));
  std::optional<UiEventReceiver> ui_rx;
  auto injector = std::make_shared<MockInjector>();
  const AppState state = make_app_state(injector, recorder, port, ui_rx);
  run_http_server(std::move(acceptor), build_router(state));
  if (usbmuxd_port != 0) {
    // No Unix socket path: the daemon is reached on loopback TCP only.
    net::co_spawn(io, watch_usb_devices(state, UsbmuxEndpoint{"/nonexistent/zorvik-soak-usbmuxd", usbmuxd_port}),
                  net::detached);
  }

  // The headless loop's part: the one consumer of the UI events.
  std::atomic<bool> stopping{false};
  std::thread consumer([&] {
    while (!stopping) ui_rx->receive_for(std::chrono::milliseconds(100));
  });
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back([&] { io.run(); });

  std::printf("port %u\n", static_cast<unsigned>(port));
  std::fflush(stdout);

  for (std::string line; std::getline(std::cin, line);) {
    if (line != "report") continue;
    // A WebSocket session whose client vanished ends by its inactivity
    // limit (7.5 s at the most). A USB session needs no limit: every device
    // was detached and every tunnel closed before the report was asked for.
    const auto asked = std::chrono::steady_clock::now();
    const auto limit = asked + std::chrono::seconds(15);
    while (state.connection_count->load() != 0 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto settled_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count();
    std::printf("report pen_owner=%llu connections=%zu pen_down=%d release_rows=%llu settled_ms=%lld\n",
                static_cast<unsigned long long>(state.pen_owner->load()), state.connection_count->load(),
                injector->is_pen_down() ? 1 : 0, static_cast<unsigned long long>(recorder->release_rows_made()),
                static_cast<long long>(settled_ms));
    std::fflush(stdout);
  }

  io.stop();
  for (auto& w : workers) w.join();
  stopping = true;
  consumer.join();
  return 0;
}

}  // namespace zorvik::soak
