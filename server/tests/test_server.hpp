#pragma once
// A real server on 127.0.0.1 with an ephemeral port, and small clients for
// tests that talk to it through real sockets. Shared by the HTTP, WebSocket
// and start-up tests.
//
//   TestServer server;                         // MockInjector, 3 worker threads
//   auto r = http_request(server.port(), "GET", "/api/config");
//   EXPECT_EQ(r.status, 200);
//   auto event = server.ui_rx().receive_for(std::chrono::seconds(5));
//
// Every wait in these helpers has a time limit (kDefaultTimeout unless given).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "zorvik/core/injector.hpp"
#include "zorvik/core/latency_recorder.hpp"
#include "zorvik/server/app_state.hpp"
#include "zorvik/server/http_server.hpp"
#include "zorvik/server/router.hpp"
#include "zorvik/server/send_limit.hpp"
#include "zorvik/server/ui_event_queue.hpp"

namespace zorvik::testing {

inline constexpr std::chrono::milliseconds kDefaultTimeout{30000};

// A temporary directory removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct TestServerOptions {
  // The injector to serve with; a fresh MockInjector when empty (pass a
  // MacInjector to test against the platform stand-in).
  std::shared_ptr<Injector> injector;
  HttpServerOptions http;
  int threads = 3;
  // More than 0: connections are spread over this many io_contexts, each run
  // by one thread, as the program runs them; `threads` then run only the
  // listener's.
  int connection_contexts = 0;
  // The WebSocket sessions' send limit (the program's 5 s unless given).
  std::chrono::steady_clock::duration ws_send_limit = kSendLimit;
};

// Starts the real server (router and run_http_server) on 127.0.0.1 with an
// ephemeral port, a LatencyRecorder writing into a temp dir and the AppState's
// port set to the bound port. The destructor stops the io_context and joins
// its threads, dropping every connection and session without their end steps.
class TestServer {
 public:
  TestServer();
  explicit TestServer(TestServerOptions options);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return state_.port; }
  // A copy shares every handle with the server's own state.
  const AppState& state() const { return state_; }
  Injector& injector() const { return *state_.injector; }
  // The single consumer end of the UiEvent queue.
  UiEventReceiver& ui_rx() { return *ui_rx_; }
  // Drops the receiver, as the headless loop does when it ends.
  void drop_ui_rx() { ui_rx_.reset(); }
  const std::filesystem::path& temp_dir() const { return temp_dir_.path(); }
  boost::asio::io_context& io_context() { return io_; }

 private:
  TempDir temp_dir_;
  // Before io_, so that they outlive it: its pending accept holds a socket of one of them.
  std::vector<std::unique_ptr<boost::asio::io_context>> connection_contexts_;
  boost::asio::io_context io_;
  AppState state_;
  std::optional<UiEventReceiver> ui_rx_;
  std::vector<std::thread> threads_;
};

// ---- clients -------------------------------------------------------------

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResult {
  int status = 0;  // 0 when no answer arrived (the error says why)
  std::string error;
  // Header names in lower case; a repeated header keeps its last value.
  std::map<std::string, std::string> headers;
  std::string body;

  bool has_header(const std::string& lower_name) const { return headers.count(lower_name) != 0; }
  std::string header(const std::string& lower_name) const {
    const auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One HTTP/1.1 request on a new connection to 127.0.0.1:port. Adds Host
// (127.0.0.1:port) unless `headers` has one; a non-empty body gets its
// Content-Length. Pass "Host" with an empty value to send none.
HttpResult http_request(std::uint16_t port, const std::string& method, const std::string& target,
                        const Headers& headers = {}, const std::string& body = {},
                        std::chrono::milliseconds timeout = kDefaultTimeout);

// A kept-alive HTTP/1.1 connection for several requests in a row.
class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port, std::chrono::milliseconds timeout = kDefaultTimeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  bool connected() const;
  HttpResult request(const std::string& method, const std::string& target, const Headers& headers = {},
                     const std::string& body = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A plain TCP connection for sending arbitrary bytes.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port, std::chrono::milliseconds timeout = kDefaultTimeout);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const;
  bool send(const std::string& bytes);
  // Reads until the peer closes or the timeout passes; what arrived.
  std::string read_until_close(std::chrono::milliseconds timeout = kDefaultTimeout);
  // Reads until `marker` has arrived, the peer closes or the timeout passes.
  std::string read_until(const std::string& marker, std::chrono::milliseconds timeout = kDefaultTimeout);
  // True when the peer closed the connection within the timeout.
  bool closed_by_peer(std::chrono::milliseconds timeout = kDefaultTimeout);
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct ProcessResult {
  int exit_code = -1;
  std::string output;  // standard output
};

// Runs a command through the shell and gathers its standard output.
ProcessResult run_command(const std::string& command);

}  // namespace zorvik::testing
