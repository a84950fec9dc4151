// The soak command: runs a real server in a child process and drives it over
// loopback for a given time (WebSocket and HTTP clients, and a test usbmuxd
// attaching and detaching devices whose companion app draws through USB
// tunnels), then reports memory, descriptors, pen state and
// connections, and checks that the benchmark file lost no up or leave row.
//   zorvik_soak [--duration SECONDS] [--clients N]
// Exit status 0 when every check holds, 1 otherwise.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "process_stats.hpp"
#include "soak_server.hpp"
#include "traffic.hpp"
#include "usb_device.hpp"
#include "zorvik/core/latency_recorder.hpp"

namespace {

using namespace zorvik::soak;
using Clock = std::chrono::steady_clock;

// Pipes to the server half: it writes "port N" first, then one report line per "report" request
// sent on `to`.
struct ServerProcess {
  pid_t pid = -1;
  FILE* to = nullptr;    // its standard input
  FILE* from = nullptr;  // its standard output
};

// This program's own file, to run its server half: macOS has no /proc.
std::string own_executable() {
#if defined(__APPLE__)
  // The first call, with size 0, reports the size needed; the second fills the buffer. Trailing
  // NULs are cut by the resize. An empty path on failure makes the child's exec fail with status
  // 127.
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (size == 0 || _NSGetExecutablePath(path.data(), &size) != 0) return {};
  path.resize(std::strlen(path.c_str()));
  return path;
#else
  // Read in the child after fork, where it still names this same program.
  return "/proc/self/exe";
#endif
}

// Runs this program again with --serve dir port, which main hands to run_soak_server. The child
// reads commands from in[0] and writes to out[1].
ServerProcess start_server(const std::filesystem::path& dir, std::uint16_t usbmuxd_port) {
  const std::string self = own_executable();
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    const std::string port = std::to_string(usbmuxd_port);
    execl(self.c_str(), "zorvik_soak", "--serve", dir.c_str(), port.c_str(), static_cast<char*>(nullptr));
    // _Exit skips the parent's exit handlers and stdio buffers copied by fork, so nothing gets
    // written twice.
    std::_Exit(127);
  }
  // The parent drops the child's ends; otherwise its own copy of out[1] would keep the pipe open,
  // and a read could never see end of file after the child dies.
  close(in[0]);
  close(out[1]);
  return {pid, fdopen(in[1], "w"), fdopen(out[0], "r")};
}

// One line from the server half, or an empty one if it sent none within `limit`.
std::string read_line(FILE* from, std::chrono::seconds limit) {
  return read_line_within(fileno(from), limit).value_or(std::string());
}

// The leading space anchors the key. For example, with key "connections" in "report pen_owner=0
// connections=3", the value starts key.size() + 2 past the match, at '3'. An absent key gives
// ~0ull, so an empty report fails every check that expects 0.
unsigned long long field(const std::string& report, const std::string& key) {
  const auto at = report.find(" " + key + "=");
  if (at == std::string::npos) return ~0ull;
  return std::strtoull(report.c_str() + at + key.size() + 2, nullptr, 10);
}

struct CsvCheck {
  bool header_ok = false;
  std::size_t rows = 0;
  std::size_t release_rows = 0;
  std::size_t malformed_rows = 0;
};

// A missing file yields header_ok false and no rows. The header constant holds its newline, which
// getline strips, hence the added "\n". Rows split at every comma, so "a,,b" has three fields. A
// row needs exactly ten fields, and the ninth tells whether it records an up or leave.
CsvCheck check_csv(const std::filesystem::path& path) {
  CsvCheck check;
  std::ifstream file(path);
  std::string line;
  if (std::getline(file, line)) {
    check.header_ok = line + "\n" == zorvik::kBenchmarkCsvHeader;
  }
  while (std::getline(file, line)) {
    ++check.rows;
    std::vector<std::string_view> fields;
    std::string_view rest(line);
    for (;;) {
      const auto comma = rest.find(',');
      fields.push_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (fields.size() != 10) {
      ++check.malformed_rows;
      continue;
    }
    if (fields[8] == "up" || fields[8] == "leave") ++check.release_rows;
  }
  return check;
}

void print_stats(const char* when, const ProcessStats& s) {
  std::printf("  %-7s RSS %7zu KiB   open fds %4zu\n", when, s.rss_kib, s.open_fds);
}

}  // namespace

// --serve is checked before anything else, because the server half is this same program. It needs
// two following arguments, else it falls to the usage message. atoi turns a non-number into 0,
// which the positivity check then rejects.
int main(int argc, char** argv) {
  int duration_s = 600;
  int clients = 50;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--serve" && i + 2 < argc) {
      return run_soak_server(argv[i + 1], static_cast<std::uint16_t>(std::atoi(argv[i + 2])));
    }
    if (arg == "--duration" && i + 1 < argc) {
      duration_s = std::atoi(argv[++i]);
    } else if (arg == "--clients" && i + 1 < argc) {
      clients = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: zorvik_soak [--duration SECONDS] [--clients N]\n");
      return 2;
    }
  }
  if (duration_s < 1 || clients < 1) {
    std::fprintf(stderr, "zorvik_soak: duration and clients must be positive\n");
    return 2;
  }

  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
  char dir_template[] = "/tmp/zorvik-soak-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = dir_template;
  // Started first so its port can be handed to the server half.
  UsbDaemon usbmuxd = start_usb_daemon(ZORVIK_FAKE_USBMUXD);
  ServerProcess server = start_server(dir, usbmuxd.port);
  // The first line must be "port N", and the number after the five-character prefix is the
  // server's port. Sixty seconds allows for a slow start.
  const std::string first = read_line(server.from, std::chrono::seconds(60));
  if (first.rfind("port ", 0) != 0) {
    std::fprintf(stderr, "zorvik_soak: the server did not start\n");
    return 1;
  }
  TrafficPlan plan;
  plan.port = static_cast<std::uint16_t>(std::stoi(first.substr(5)));
  plan.drawers = clients;
  std::printf("soak: %d s, %d drawing clients, %d HTTP/1.1 and %d HTTP/2 callers, a test usbmuxd on port %u,"
              " server pid %d on 127.0.0.1:%u\n",
              duration_s, clients, plan.http_callers, plan.h2_callers, static_cast<unsigned>(usbmuxd.port),
              static_cast<int>(server.pid), static_cast<unsigned>(plan.port));
  // Flushed so the line shows before the long run when stdout is a pipe.
  std::fflush(stdout);

  const ProcessStats at_start = process_stats(server.pid);
  const auto started = Clock::now();
  plan.until = started + std::chrono::seconds(duration_s);
  TrafficCounts counts;
  std::thread drawers([&] { run_ws_drawers(plan, counts, 2); });
  std::thread callers([&] { run_http_callers(plan, counts); });
  UsbCounts usb;
  std::thread usb_traffic([&] { run_usb_traffic(plan, usbmuxd, usb); });
  // A sample halfway through, while traffic runs. The integer division means 601 s samples at 300
  // s.
  std::this_thread::sleep_until(started + std::chrono::seconds(duration_s) / 2);
  const ProcessStats at_middle = process_stats(server.pid);
  drawers.join();
  callers.join();
  usb_traffic.join();

  // Sent only after all traffic threads have joined, so the server is asked while sessions are
  // winding down and not while new ones start.
  std::fprintf(server.to, "report\n");
  std::fflush(server.to);
  // The server half first waits (up to 15 s) for every session to end.
  const std::string report = read_line(server.from, std::chrono::seconds(60));
  // Taken after the server half settled but while it still runs, so descriptors are compared on a
  // live process.
  const ProcessStats at_end = process_stats(server.pid);
  // End of file on its standard input ends the server half's read loop, after which it stops. A
  // child still alive after 60 s is killed, and `ended` is empty.
  std::fclose(server.to);
  const std::optional<int> ended = wait_child_within(server.pid, std::chrono::seconds(60));
  const int status = ended.value_or(-1);
  std::fclose(server.from);

  const auto pen_owner = field(report, "pen_owner");
  const auto connections = field(report, "connections");
  const auto pen_down = field(report, "pen_down");
  const auto release_rows = field(report, "release_rows");
  const auto settled_ms = field(report, "settled_ms");
  // Read only after the server half has exited, so nothing is still writing the file.
  const CsvCheck csv = check_csv(dir / "latency_benchmark.csv");

  std::printf("soak report (%.0f s)\n", std::chrono::duration<double>(Clock::now() - started).count());
  print_stats("start", at_start);
  print_stats("middle", at_middle);
  print_stats("end", at_end);
  std::printf("  WebSocket: %llu connects (%llu failed), %llu strokes, %llu vanished mid-stroke, %llu frames sent,"
              " %llu messages received\n",
              static_cast<unsigned long long>(counts.ws_connects.load()),
              static_cast<unsigned long long>(counts.ws_connect_failures.load()),
              static_cast<unsigned long long>(counts.strokes.load()),
              static_cast<unsigned long long>(counts.vanished_mid_stroke.load()),
              static_cast<unsigned long long>(counts.frames_sent.load()),
              static_cast<unsigned long long>(counts.messages_received.load()));
  std::printf("  HTTP/1.1: %llu requests, %llu unexpected; HTTP/2: %llu requests, %llu unexpected\n",
              static_cast<unsigned long long>(counts.http_requests.load()),
              static_cast<unsigned long long>(counts.http_unexpected.load()),
              static_cast<unsigned long long>(counts.h2_requests.load()),
              static_cast<unsigned long long>(counts.h2_unexpected.load()));
  std::printf("  USB: %llu attaches, %llu detaches, %llu cuts of every tunnel, %llu tunnels opened, %llu strokes,"
              " %llu vanished mid-stroke, %llu pointer frames sent\n",
              static_cast<unsigned long long>(usb.attaches.load()), static_cast<unsigned long long>(usb.detaches.load()),
              static_cast<unsigned long long>(usb.tunnels_cut.load()), static_cast<unsigned long long>(usb.tunnels.load()),
              static_cast<unsigned long long>(usb.strokes.load()),
              static_cast<unsigned long long>(usb.vanished_mid_stroke.load()),
              static_cast<unsigned long long>(usb.frames_sent.load()));
  std::printf("  at the end: pen owner %llu, connections %llu (after waiting %llu ms for sessions to end),"
              " injector pen down %llu\n",
              pen_owner, connections, settled_ms, pen_down);
  std::printf("  benchmark file: header %s, %zu rows (%zu malformed), %zu up/leave rows; the recorder made %llu\n",
              csv.header_ok ? "ok" : "WRONG", csv.rows, csv.malformed_rows, csv.release_rows, release_rows);

  // Every check runs, and each failure prints its own line rather than stopping at the first.
  bool ok = true;
  auto require = [&ok](bool condition, const char* what) {
    if (!condition) {
      std::printf("  FAILED: %s\n", what);
      ok = false;
    }
  };
  require(!report.empty(), "the server answered the report request");
  require(pen_owner == 0, "nobody owns the pen at the end");
  require(connections == 0, "no connection is left at the end");
  require(csv.header_ok && csv.malformed_rows == 0, "the benchmark file is well formed");
  require(csv.release_rows == release_rows, "the benchmark file holds every up/leave row the recorder made");
  // Off Linux both counts read 0, so this check always passes there.
  require(at_end.open_fds <= at_start.open_fds, "no descriptor is left open");
  require(usb.tunnels > 0 && usb.strokes > 0, "the server drew through USB tunnels");
  require(counts.http_unexpected == 0 && counts.h2_unexpected == 0, "every HTTP request got its expected answer");
  // `ended` is tested first, because status is -1 when the child was killed or could not be waited
  // on.
  require(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0, "the server ended cleanly");
  std::printf("soak %s\n", ok ? "passed" : "FAILED");
  // On failure the directory and its benchmark file are kept for inspection.
  if (ok) std::filesystem::remove_all(dir);
  else std::printf("  kept %s\n", dir.c_str());
  return ok ? 0 : 1;
}
