// A small stand-alone server for load measurements and manual checks with
// curl: the real router and server with a MockInjector.
//   bench_server [port] [threads]    (port 0 picks a free one; printed on start)
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>

#include "zorvik/core/latency_recorder.hpp"
#include "zorvik/core/mock_injector.hpp"
#include "zorvik/server/app_state.hpp"
#include "zorvik/server/http_server.hpp"
#include "zorvik/server/router.hpp"

int main(int argc, char** argv) {
  namespace net = boost::asio;
  using tcp = net::ip::tcp;
  const auto port = static_cast<std::uint16_t>(argc > 1 ? std::atoi(argv[1]) : 8765);
  const unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : std::thread::hardware_concurrency();

  net::io_context io;
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(128);
  const auto bound = acceptor.local_endpoint().port();

  const auto dir = std::filesystem::temp_directory_path() / ("zorvik-bench-" + std::to_string(bound));
  auto recorder = std::make_shared<zorvik::LatencyRecorder>(zorvik::create_benchmark_csv(dir));
  std::optional<zorvik::UiEventReceiver> ui_rx;
  auto state = zorvik::make_app_state(std::make_shared<zorvik::MockInjector>(), recorder, bound, ui_rx);
  zorvik::run_http_server(std::move(acceptor), zorvik::build_router(state));

  net::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { io.stop(); });
  std::printf("listening on http://127.0.0.1:%u with %u threads\n", bound, threads);
  std::fflush(stdout);

  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&] { io.run(); });
  // Drain UI events so the queue does not grow during a load run.
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    while (!stop) ui_rx->receive_for(std::chrono::milliseconds(200));
  });
  io.run();
  for (auto& w : workers) w.join();
  stop = true;
  drain.join();
  std::filesystem::remove_all(dir);
  return 0;
}
