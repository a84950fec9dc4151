// The built program as a child process: serving, stopping, the shutdown
// client, command-line errors, log files and the benchmark file.
#include <gtest/gtest.h>

#include <regex>

#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif

#include "process_support.hpp"
#include "support/retry.hpp"
#include "zorvik/cli/daily_file.hpp"
#include "zorvik/cli/logging.hpp"
#include "zorvik/core/latency_recorder.hpp"

namespace zorvik {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kSuccessLine = "[+] Successfully sent shutdown command to Zorvik server on port {}.\n";
constexpr const char* kFailureLine =
    "[-] Could not connect to Zorvik server on port {} (no active instance found).\n";
constexpr const char* kTailFirst = " INFO zorvik: Shutting down mDNS discovery...\n";
constexpr const char* kTailLast = " INFO zorvik: Zorvik Suite shutdown complete.\n";

std::string utc_today() { return utc_day(std::chrono::system_clock::now()); }

std::string with_port(std::string text, std::uint16_t port) {
  return text.replace(text.find("{}"), 2, std::to_string(port));
}

// True when the process has a handler for SIGINT.
bool catches_sigint(pid_t pid) {
#if defined(__APPLE__)
  // The kernel's process table holds the mask of caught signals.
  int query[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
  kinfo_proc info{};
  size_t size = sizeof info;
  if (::sysctl(query, 4, &info, &size, nullptr, 0) != 0 || size == 0) return false;
  return (info.kp_proc.p_sigcatch & sigmask(SIGINT)) != 0;
#else
  std::string status = test::read_file("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("SigCgt:");
  if (at == std::string::npos) return false;
  unsigned long long mask = std::stoull(status.substr(at + 7), nullptr, 16);
  return (mask >> (SIGINT - 1)) & 1u;
#endif
}

class Program : public ::testing::Test {
 protected:
  fs::path home() const { return dir_.path() / "home"; }
  // The child runs without XDG_DATA_HOME: the platform's folder under HOME.
  fs::path log_dir() const { return log_folder_for(nullptr, home().c_str()); }

  std::map<std::string, std::optional<std::string>> env(
      std::map<std::string, std::optional<std::string>> extra = {}) const {
    std::map<std::string, std::optional<std::string>> vars{{"HOME", home().string()},
                                                          {"XDG_DATA_HOME", std::nullopt},
                                                          {"NO_COLOR", std::nullopt},
                                                          {"ZORVIK_LOG", std::nullopt}};
    for (auto& [key, value] : extra) vars[key] = value;
    return vars;
  }

  std::unique_ptr<test::Child> run(std::vector<std::string> args,
                                    std::map<std::string, std::optional<std::string>> extra = {}) {
    fs::create_directories(home());
    auto child = std::make_unique<test::Child>(std::move(args), env(std::move(extra)), dir_.path());
    EXPECT_TRUE(child->started());
    return child;
  }

  // Starts a headless mock server on a port the system picks and returns that port.
  std::uint16_t start_server(std::unique_ptr<test::Child>& server,
                             std::map<std::string, std::optional<std::string>> extra = {},
                             std::vector<std::string> args = {"--headless", "--mock", "--port", "0"}) {
    server = run(std::move(args), std::move(extra));
    EXPECT_TRUE(server->wait_for_output("Zorvik Server listening on http://0.0.0.0:")) << server->err();
    std::smatch match;
    std::string out = server->out();
    static const std::regex listening(R"(Zorvik Server listening on http://0\.0\.0\.0:(\d+)\n)");
    if (!std::regex_search(out, match, listening)) {
      ADD_FAILURE() << out;
      return 0;
    }
    EXPECT_TRUE(server->wait_for_output("Running in headless mode. Press Ctrl+C or send POST /api/shutdown to stop."));
    return static_cast<std::uint16_t>(std::stoi(match[1]));
  }

  // What the server logged: its output, and its log files (all it has when
  // started without standard streams).
  std::string server_log(const test::Child& server) const {
    std::string text = server.out();
    for (const auto& name : test::log_files(log_dir())) text += test::read_file(log_dir() / name);
    return text;
  }

  // Stops a server through the shutdown client. Where stopping is not what
  // the test is about, an answer that a loaded machine delivered after the
  // client's 500 ms is accepted as long as the server stopped in order.
  test::ShutdownOutcome stop_with_shutdown_client(test::Child& server, std::uint16_t port,
                                                  bool accept_late_answer = true) {
    fs::create_directories(home());
    auto outcome = test::stop_with_shutdown_client(server, port, env(), dir_.path(),
                                                   [&] { return server_log(server); });
    EXPECT_TRUE(test::stopped(outcome, port, accept_late_answer)) << server.err();
    return outcome;
  }

  test::TempDir dir_;
};

// The tail's two lines end the output, right after `cause`.
void expect_orderly_end(const std::string& out, const std::string& cause) {
  auto cause_at = out.find(cause);
  auto first = out.find(kTailFirst);
  auto last = out.find(kTailLast);
  ASSERT_NE(cause_at, std::string::npos) << out;
  ASSERT_NE(first, std::string::npos) << out;
  ASSERT_NE(last, std::string::npos) << out;
  EXPECT_LT(cause_at, first);
  EXPECT_LT(first, last);
  EXPECT_TRUE(out.ends_with(kTailLast)) << out;
}

TEST_F(Program, ServesAndStopsOnTheShutdownClient) {
  // The client waits 500 ms for the answer. A machine stalled longer makes it
  // rightly give up although the server stopped; such a run shows nothing of
  // the client's success, and is made again (at most three times).
  std::unique_ptr<test::Child> server;
  std::uint16_t port = 0;
  test::retry_spoiled(3, [&](test::Attempt& attempt) {
    if (attempt.number() > 1) fs::remove_all(home());
    port = start_server(server, {{"NO_COLOR", "1"}});
    ASSERT_NE(port, 0);

    auto discovery = test::http_get(port, "/api/discovery");
    ASSERT_TRUE(discovery);
    EXPECT_TRUE(discovery->starts_with("HTTP/1.1 200 OK\r\n")) << *discovery;
    EXPECT_NE(discovery->find("\"zorvik\":true"), std::string::npos) << *discovery;
    // The port clients are told is the one really bound, not the 0 asked for.
    EXPECT_NE(discovery->find(":" + std::to_string(port) + "\""), std::string::npos) << *discovery;

    const bool answer_late = stop_with_shutdown_client(*server, port, !attempt.last()).answer_late;
    attempt.retry_if(answer_late, "the answer came after the client's read limit");
  });
  if (HasFatalFailure()) return;
  std::string out = server->out();
  expect_orderly_end(out, " INFO zorvik: Shutdown requested via API in headless mode. Exiting.\n");
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO zorvik: Zorvik Suite v0\.7\.1 initializing\. Logs: )" +
                                                log_dir().string() + "\n")))
      << out;
  EXPECT_EQ(out.find("listening on http://0.0.0.0:0\n"), std::string::npos);
  EXPECT_EQ(server->err(), "");

  // The file has the same lines, without colours.
  auto files = test::log_files(log_dir());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(test::read_file(log_dir() / files[0]), out);
}

TEST_F(Program, StopsOnCtrlC) {
  std::unique_ptr<test::Child> server;
  std::uint16_t port = start_server(server, {{"NO_COLOR", "1"}});
  ASSERT_NE(port, 0);
  ASSERT_TRUE(test::wait_until([&] { return catches_sigint(server->pid()); }, 30s));
  server->signal(SIGINT);
  EXPECT_EQ(server->wait_exit(), 0) << server->err();
  expect_orderly_end(server->out(), " INFO zorvik: Ctrl+C received in headless mode. Exiting.\n");
}

TEST_F(Program, SecondInstanceOnTheSamePortFailsToBind) {
  std::unique_ptr<test::Child> first;
  std::uint16_t port = start_server(first, {{"NO_COLOR", "1"}});
  ASSERT_NE(port, 0);

  auto second = run({"--headless", "--mock", "--port", std::to_string(port)}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(second->wait_exit(), 1);
  std::string out = second->out();
  EXPECT_NE(out.find("ERROR zorvik: Failed to bind Zorvik server to 0.0.0.0:" + std::to_string(port) +
                     ": Address already in use\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("listening"), std::string::npos) << out;
  EXPECT_EQ(out.find("headless mode"), std::string::npos) << out;
  EXPECT_EQ(out.find("Shutting down"), std::string::npos) << out;

  auto discovery = test::http_get(port, "/api/discovery");
  ASSERT_TRUE(discovery);
  EXPECT_TRUE(discovery->starts_with("HTTP/1.1 200 OK\r\n"));
  stop_with_shutdown_client(*first, port);
}

TEST_F(Program, WithoutADisplayTheWindowFailsAndTheTailRunsWithStatusOne) {
  auto server = run({"--mock", "--port", "0"},
                    {{"NO_COLOR", "1"}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt},
                     {"ZORVIK_DNSSD", "off"}});
  EXPECT_EQ(server->wait_exit(), 1) << server->out() << server->err();
  const std::string out = server->out();
  const auto error = out.find(" ERROR zorvik: The Control Center GUI exited with an error: ");
  const auto tail = out.find(" INFO zorvik: Shutting down mDNS discovery...\n");
  const auto done = out.find(" INFO zorvik: Zorvik Suite shutdown complete.\n");
  EXPECT_NE(error, std::string::npos) << out;
  EXPECT_NE(tail, std::string::npos) << out;
  EXPECT_NE(done, std::string::npos) << out;
  EXPECT_LT(error, tail);
  EXPECT_EQ(out.find("running headless"), std::string::npos) << out;
}

TEST_F(Program, AMissingWindowModuleFailsLikeAWindowThatCannotOpen) {
  // The program alone, without the Control Center module that sits beside it.
  const fs::path alone = dir_.path() / "alone";
  fs::create_directories(alone);
  fs::copy_file(ZORVIK_BINARY, alone / "zorvik");
  fs::create_directories(home());
  test::Child server({"--mock", "--port", "0"}, env({{"NO_COLOR", "1"}}), dir_.path(), false, alone / "zorvik");
  ASSERT_TRUE(server.started());
  EXPECT_EQ(server.wait_exit(), 1) << server.out() << server.err();
  const std::string out = server.out();
  const auto error = out.find(
      " ERROR zorvik: The Control Center GUI exited with an error: Error { message: \"the Control Center module "
      "could not be loaded: ");
  const auto done = out.find(" INFO zorvik: Zorvik Suite shutdown complete.\n");
  EXPECT_NE(error, std::string::npos) << out;
  EXPECT_NE(done, std::string::npos) << out;
  EXPECT_LT(error, done);
}

#ifdef __linux__
TEST_F(Program, AHeadlessServerMapsNoWindowLibraries) {
  std::unique_ptr<test::Child> server;
  ASSERT_NE(start_server(server), 0);
  const std::string maps = test::read_file("/proc/" + std::to_string(server->pid()) + "/maps");
  ASSERT_NE(maps.find("libstdc++"), std::string::npos) << "the map was read";
  for (const char* library : {"zorvik_control_center", "libglfw", "libGL", "libX11", "libgio-2.0", "libicuuc"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped";
  }
  // The headless line comes just before the loop takes over Ctrl+C.
  ASSERT_TRUE(test::wait_until([&] { return catches_sigint(server->pid()); }, 30s));
  server->signal(SIGINT);
  EXPECT_EQ(server->wait_exit(), 0);
}
#endif

TEST_F(Program, ShutdownClientWithoutServerFailsQuicklyAndTouchesNoFile) {
  test::ReservedPort refusing;
  const std::uint16_t port = refusing.port();
  auto started = std::chrono::steady_clock::now();
  auto client = run({"--shutdown", "--headless", "--mock", "--port", std::to_string(port)});
  EXPECT_EQ(client->wait_exit(), 1);
  // The exchange takes at most its two 500 ms time-outs (a refused connection
  // fails at once: ShutdownClient.FailsAtOnceWhenNothingListens); the bound
  // leaves room for starting the program on a slow, loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(client->err(), with_port(kFailureLine, port));
  EXPECT_EQ(client->out(), "");
  EXPECT_TRUE(fs::is_empty(home())) << "the client created files";
}

TEST_F(Program, ShutdownClientGivesUpOnASilentListener) {
  // The listener holds the connection open, silent, for a few seconds after
  // the request: the client must give up by its own read time-out and close
  // the connection first. One that waited as long as the hold (5 s, say)
  // sees the connection end first, however loaded the machine.
  test::Listener listener;
  auto held = test::hold_silently(listener);
  auto started = std::chrono::steady_clock::now();
  auto client = run({"--shutdown", "--port", std::to_string(listener.port())});
  auto status = client->wait_exit();
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(held.get()) << "the client was still waiting when the listener closed the connection";
  EXPECT_GE(took, 500ms);
  EXPECT_EQ(client->err(), with_port(kFailureLine, listener.port()));
}

TEST_F(Program, BadCommandLinesExitTwo) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"--port", "65536"}, "65536"},
      {{"--port", "-1"}, "-1"},
      {{"-p", "abc"}, "abc"},
      {{"--verbose"}, "--verbose"},
      {{"--headless", "--port"}, "--port"},
      {{"--shutdown", "--port", "99999"}, "99999"},
  };
  for (const auto& [args, named] : cases) {
    auto child = run(args);
    EXPECT_EQ(child->wait_exit(), 2) << named;
    EXPECT_NE(child->err().find(named), std::string::npos) << child->err();
    EXPECT_EQ(child->out(), "") << named;
  }
  EXPECT_TRUE(fs::is_empty(home()));
}

TEST_F(Program, HelpAndVersionExitZero) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"-h", "Turn your iPad into a precision digitizer tablet\n"},
      {"--help", "--port 9000 --headless --mock"},
      {"-V", "Zorvik 0.7.1\n"},
      {"--version", "Zorvik 0.7.1\n"},
  };
  for (const auto& [flag, expected] : cases) {
    auto child = run({flag, "--headless"});
    EXPECT_EQ(child->wait_exit(), 0) << flag;
    EXPECT_NE(child->out().find(expected), std::string::npos) << child->out();
  }
  EXPECT_TRUE(fs::is_empty(home()));
}

TEST_F(Program, RunsWithClosedStandardStreams) {
  // Started with no standard streams at all (as from some launchers), the
  // server still serves, stops in order and writes its log file.
  auto reserved = std::make_unique<test::ReservedPort>();
  const std::uint16_t port = reserved->port();
  fs::create_directories(home());
  test::Child server({"--headless", "--mock", "--port", std::to_string(port)}, env(), dir_.path(), true);
  ASSERT_TRUE(server.started());
  std::optional<std::string> reply;
  ASSERT_TRUE(test::wait_until([&] { return (reply = test::http_get(port, "/api/discovery")).has_value(); }, 30s));
  reserved.reset();  // the server holds the port now
  EXPECT_TRUE(reply->starts_with("HTTP/1.1 200 OK\r\n")) << *reply;
  EXPECT_EQ(reply->find("zorvik: "), std::string::npos) << *reply;
  stop_with_shutdown_client(server, port);
  auto files = test::log_files(log_dir());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(test::read_file(log_dir() / files[0]).find("Zorvik Suite shutdown complete."), std::string::npos);
}

TEST_F(Program, KeepsAtMostFiveLogFiles) {
  for (int day = 1; day <= 7; ++day) {
    test::write_file(log_dir() / ("zorvik.2020-01-0" + std::to_string(day) + ".log"), "old\n");
  }
  std::unique_ptr<test::Child> server;
  std::uint16_t port = start_server(server);
  ASSERT_NE(port, 0);
  auto files = test::log_files(log_dir());
  EXPECT_EQ(files.size(), 5u);
  EXPECT_EQ(files.front(), "zorvik.2020-01-04.log");
  EXPECT_EQ(files.back(), "zorvik." + utc_today() + ".log");
  stop_with_shutdown_client(*server, port);
}

TEST_F(Program, ColoursFollowNoColorAndNeverReachTheFile) {
  for (auto [no_color, coloured] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {"1", false}, {"", true}, {std::nullopt, true}}) {
    std::unique_ptr<test::Child> server;
    std::uint16_t port = start_server(server, {{"NO_COLOR", no_color}});
    ASSERT_NE(port, 0);
    stop_with_shutdown_client(*server, port);
    EXPECT_EQ(server->out().find('\x1b') != std::string::npos, coloured) << server->out();
    auto files = test::log_files(log_dir());
    ASSERT_EQ(files.size(), 1u);
    std::string file = test::read_file(log_dir() / files[0]);
    EXPECT_NE(file.find("Zorvik Suite shutdown complete."), std::string::npos);
    EXPECT_EQ(file.find('\x1b'), std::string::npos);
  }
}

TEST_F(Program, FilterVariableReplacesTheDefault) {
  auto reserved = std::make_unique<test::ReservedPort>();
  const std::uint16_t port = reserved->port();
  auto server = run({"--headless", "--mock", "--port", std::to_string(port)}, {{"ZORVIK_LOG", "error"}});
  ASSERT_TRUE(test::wait_until([&] { return test::http_get(port, "/api/discovery").has_value(); }, 30s));
  reserved.reset();  // the server holds the port now
  stop_with_shutdown_client(*server, port);
  EXPECT_EQ(server->out(), "");
}

TEST_F(Program, UnusableLogFolderKeepsConsoleAndWarnsOnce) {
  // A file where the log folder's parent should be: the log folder cannot be created.
  test::write_file(log_dir().parent_path(), "not a folder");
  std::unique_ptr<test::Child> server;
  std::uint16_t port = start_server(server, {{"NO_COLOR", "1"}});
  ASSERT_NE(port, 0);
  ASSERT_TRUE(test::http_get(port, "/api/discovery").has_value());
  stop_with_shutdown_client(*server, port);
  expect_orderly_end(server->out(), "Shutdown requested via API in headless mode. Exiting.");
  std::string err = server->err();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find(log_dir().string()), std::string::npos) << err;
}

TEST_F(Program, CreatesTheBenchmarkFileWithItsHeader) {
  std::unique_ptr<test::Child> server;
  std::uint16_t port = start_server(server);
  ASSERT_NE(port, 0);
  EXPECT_EQ(test::read_file(log_dir() / "latency_benchmark.csv"), std::string(kBenchmarkCsvHeader));
  stop_with_shutdown_client(*server, port);
}

TEST_F(Program, LeavesAnExistingBenchmarkFileAlone) {
  for (std::string existing : {"", "rows of an earlier run\n"}) {
    test::write_file(log_dir() / "latency_benchmark.csv", existing);
    std::unique_ptr<test::Child> server;
    std::uint16_t port = start_server(server);
    ASSERT_NE(port, 0);
    EXPECT_EQ(test::read_file(log_dir() / "latency_benchmark.csv"), existing);
    stop_with_shutdown_client(*server, port);
    EXPECT_EQ(test::read_file(log_dir() / "latency_benchmark.csv"), existing);
  }
}

}  // namespace
}  // namespace zorvik
