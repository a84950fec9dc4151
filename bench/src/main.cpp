// zorvik_bench: pen-path figures of a zorvik server, against the loopback
// floor measured in the same run. Reports a table and, as its last line, the
// same figures as one JSON object. Nothing is judged: figures are for people.
//
//   zorvik_bench [--short] [--binary PATH]    start the server itself (release build for real figures)
//   zorvik_bench --port N [--pid P]           measure an instance that is already running
//   zorvik_bench --property-lists [--short]   time the property-list reader on hostile and ordinary lists
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "loopback.hpp"
#include "property_lists.hpp"
#include "scenarios.hpp"
#include "server_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zorvik::bench;
using ordered_json = nlohmann::ordered_json;

// Filled by CLI11 from the command line; port, pid and idle_connections stay empty unless given.
struct Options {
  bool quick = false;
  std::string binary = ZORVIK_BENCH_DEFAULT_BINARY;
  std::optional<int> port;
  std::optional<int> pid;
  std::optional<int> idle_connections;
  int startups = 0;  // extra start-ups timed at the end; 0 picks by mode
  bool throughput_only = false;
  bool property_lists = false;
};

// Many connections need many descriptors, here and in the server it starts.
void raise_descriptor_limit() {
  rlimit limit{};
  // Raises only the soft limit, up to the hard one; a failure leaves the old limit in place.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Ratios are added only for a positive floor p50, and the floor's own entry is passed zeros so it
// gets none. Example: p50 120 µs over a floor of 40 µs gives p50_ratio 3.
ordered_json to_json(const Percentiles& p, double floor_p50, double floor_p90, double floor_p99) {
  ordered_json j{{"p50_us", p.p50}, {"p90_us", p.p90}, {"p99_us", p.p99}, {"samples", p.count}};
  if (floor_p50 > 0) {
    j["p50_ratio"] = p.p50 / floor_p50;
    j["p90_ratio"] = p.p90 / floor_p90;
    j["p99_ratio"] = p.p99 / floor_p99;
  }
  return j;
}

// A figure for the table, or "-" when it could not be measured.
std::string number(std::optional<double> value, int decimals) {
  if (!value) return "-";
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, *value);
  return text;
}

// For an even count this takes the upper middle: {3,1,4,2} sorts to {1,2,3,4}, and index 2 gives
// 3.
std::optional<double> median(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App app{"Pen-path benchmark of a zorvik server against the loopback floor."};
  app.add_flag("--short", options.quick, "A run of a few seconds that only shows the benchmark works");
  app.add_option("--binary", options.binary, "The zorvik program to start")->capture_default_str();
  app.add_option("--port", options.port, "Measure the instance already serving on 127.0.0.1:PORT");
  app.add_option("--pid", options.pid, "Its process id, for CPU and memory figures (with --port)");
  app.add_option("--idle-connections", options.idle_connections, "Connections for the memory figure");
  app.add_option("--startups", options.startups, "Extra start-ups to time (default 4, 0 with --short)");
  app.add_flag("--throughput-only", options.throughput_only,
               "Only the frame throughput runs (a steady load for a profiler)");
  app.add_flag("--property-lists", options.property_lists,
               "Only the property-list scenario: the reader's CPU time and memory per list, each in a child "
               "process (--short: the hostile shapes at small sizes)");
  CLI11_PARSE(app, argc, argv);
  // This mode returns before the descriptor limit is raised or any server is started.
  if (options.property_lists) {
    PropertyListPlan plan;
    if (options.quick) {
      plan.small = true;
      plan.repetitions = 2;
    }
    return report_property_lists(measure_property_lists(plan), plan);
  }
  raise_descriptor_limit();
  // A server that goes away mid-write is reported, not a reason to die.
  std::signal(SIGPIPE, SIG_IGN);

  const bool quick = options.quick;
  LatencyPlan latency_plan;
  ThroughputPlan throughput_plan;
  int idle_connections = options.idle_connections.value_or(quick ? 100 : 1000);
  // app.count tells an explicit --startups 0 apart from the default; otherwise 4 extra, or none
  // with --short or --throughput-only.
  int extra_startups = app.count("--startups") ? options.startups : (quick || options.throughput_only ? 0 : 4);
  if (quick) {
    latency_plan.rounds = 2;
    latency_plan.samples_per_block = 20;
    throughput_plan.duration = 300ms;
    throughput_plan.frames_per_batch = 256;
  }

  // A directory per process id, so runs at the same time do not share one; it is removed at the
  // end either way.
  const fs::path work = fs::temp_directory_path() / ("zorvik-bench-" + std::to_string(::getpid()));
  std::optional<ServerProcess> server;
  std::uint16_t port = 0;
  std::optional<pid_t> pid;
  std::vector<double> startup_ms;
  ordered_json report;
  int status = 0;
  try {
    // With --port an existing instance is measured; without --pid there are no RSS or memory
    // figures for it.
    if (options.port) {
      port = static_cast<std::uint16_t>(*options.port);
      if (options.pid) pid = static_cast<pid_t>(*options.pid);
    } else {
      port = free_port();
      server.emplace(options.binary, port, work / "run");
      // The time until the server answers is the first start-up figure; a server that never
      // answers ends the run with its log.
      const auto started = server->wait_until_answering(15000ms);
      if (!started) throw std::runtime_error("the server did not answer /api/discovery:\n" + server->log());
      startup_ms.push_back(*started);
      pid = server->pid();
    }
    // Gives the server a moment to settle before its idle RSS is read.
    std::this_thread::sleep_for(quick ? 100ms : 500ms);
    // A plain value: GCC takes an optional double read in a JSON conversion for uninitialised.
    double idle_rss_kib = -1.0;
    // -1 marks an RSS that could not be read.
    if (pid) idle_rss_kib = process_rss_kib(*pid).value_or(-1.0);
    const bool has_idle_rss = idle_rss_kib >= 0.0;

    if (!options.throughput_only) std::fprintf(stderr, "measuring round trips...\n");
    const LatencyFigures latency =
        options.throughput_only ? LatencyFigures{} : measure_latency(port, latency_plan, pid);
    std::vector<ThroughputFigures> throughput;
    // The same load on 1, 16 and 64 connections, with a pause between runs.
    for (int connections : {1, 16, 64}) {
      std::fprintf(stderr, "measuring throughput on %d connection(s)...\n", connections);
      throughput.push_back(measure_throughput(port, pid, connections, throughput_plan));
      std::this_thread::sleep_for(quick ? 50ms : 300ms);
    }
    std::optional<MemoryFigures> memory;
    // The memory figure needs the pid to read RSS, and it is skipped in throughput-only runs.
    if (pid && !options.throughput_only) {
      std::fprintf(stderr, "measuring memory with %d idle connections...\n", idle_connections);
      memory = measure_connection_memory(port, *pid, idle_connections, quick ? 200ms : 1000ms);
    }
    // The measured server is stopped first so the extra start-ups do not run beside it.
    if (server) server->stop();
    for (int i = 0; i < extra_startups; ++i) {
      // Each extra start-up gets its own port and directory, and is destroyed at the end of its
      // iteration.
      ServerProcess again(options.binary, free_port(), work / ("startup-" + std::to_string(i)));
      // A start-up that never answers adds no time to the median.
      if (const auto ms = again.wait_until_answering(15000ms)) startup_ms.push_back(*ms);
    }

    // The table.
    const auto& floor = latency.floor_us;
    std::printf("\n%-44s %10s %10s %10s\n", "round trip (µs)", "p50", "p90", "p99");
    std::printf("%-44s %10.1f %10.1f %10.1f\n", "floor: TCP echo on loopback", floor.p50, floor.p90, floor.p99);
    for (std::size_t i = 0; i < latency.ping_us.size(); ++i) {
      const auto& p = latency.ping_us[i];
      const int rate = latency.draw_rates_hz[i];
      const std::string label = rate == 0 ? "ping, idle" : "ping, drawing at " + std::to_string(rate) + " Hz";
      std::printf("%-44s %10.1f %10.1f %10.1f\n", label.c_str(), p.p50, p.p90, p.p99);
      // Never divides by a zero floor: only a throughput-only run leaves the floor at zero, and
      // then ping_us is empty.
      std::printf("%-44s %9.2fx %9.2fx %9.2fx\n", "  as a multiple of the floor", p.p50 / floor.p50,
                  p.p90 / floor.p90, p.p99 / floor.p99);
    }
    std::printf("\n%-44s %14s %14s\n", "throughput", "frames/s", "CPU µs/frame");
    for (const auto& t : throughput) {
      const std::string label = std::to_string(t.connections) + " connection(s), " + std::to_string(t.frames) + " frames";
      std::printf("%-44s %14.0f %14s\n", label.c_str(), t.frames_per_second,
                  number(t.cpu_us_per_frame, 2).c_str());
    }
    std::printf("\n%s\n", "memory and start-up");
    std::printf("%-44s %14s\n", "idle RSS (MiB)",
                number(has_idle_rss ? std::optional<double>(idle_rss_kib / 1024) : std::nullopt, 2).c_str());
    if (memory) {
      std::printf("%-44s %14.2f\n", ("RSS per idle connection (KiB, " + std::to_string(memory->connections) + ")").c_str(),
                  memory->per_connection_kib);
      std::printf("%-44s %14.2f\n", "RSS before they opened (MiB)", memory->rss_before_kib / 1024);
      std::printf("%-44s %14.2f\n", "RSS after they closed (MiB)", memory->rss_after_close_kib / 1024);
    }
    // The median covers the first start-up and every extra one; "-" when none were timed, as with
    // --port and no --startups.
    std::printf("%-44s %14s\n", ("start-up to /api/discovery (ms, median of " + std::to_string(startup_ms.size()) + ")").c_str(),
                number(median(startup_ms), 1).c_str());

    // The same as one JSON line.
    report["mode"] = quick ? "short" : "full";
    // Zeros passed for the floor's own reference, so it carries no ratios.
    report["floor"] = to_json(floor, 0, 0, 0);
    ordered_json pings = ordered_json::array();
    for (std::size_t i = 0; i < latency.ping_us.size(); ++i) {
      auto entry = to_json(latency.ping_us[i], floor.p50, floor.p90, floor.p99);
      entry["draw_hz"] = latency.draw_rates_hz[i];
      pings.push_back(std::move(entry));
    }
    report["ping"] = std::move(pings);
    ordered_json rates = ordered_json::array();
    for (const auto& t : throughput) {
      ordered_json entry{{"connections", t.connections}, {"frames", t.frames}, {"seconds", t.seconds},
                         {"frames_per_second", t.frames_per_second}};
      // null when no CPU figure was measured for that run.
      entry["cpu_us_per_frame"] = t.cpu_us_per_frame ? ordered_json(*t.cpu_us_per_frame) : ordered_json(nullptr);
      rates.push_back(std::move(entry));
    }
    report["throughput"] = std::move(rates);
    report["idle_rss_kib"] = has_idle_rss ? ordered_json(idle_rss_kib) : ordered_json(nullptr);
    if (memory) {
      report["idle_connections"] = memory->connections;
      report["rss_per_idle_connection_kib"] = memory->per_connection_kib;
      report["rss_before_connections_kib"] = memory->rss_before_kib;
      report["rss_after_connections_closed_kib"] = memory->rss_after_close_kib;
    }
    report["startup_ms"] = startup_ms;
    // The JSON object is the last line printed to stdout.
    std::printf("\n%s\n", report.dump().c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "zorvik_bench: %s\n", error.what());
    status = 1;
  }
  // Also reached on the error path, where the server may still be running.
  if (server) server->stop();
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing after the report.
  fs::remove_all(work, ignored);
  return status;
}
