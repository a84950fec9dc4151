/*
 * Tests LatencyRecorder and create_benchmark_csv: the CSV file and header, row text with quoting
 * and formula guarding, which events make rows and when pending rows are written. It also covers
 * RTT and event-rate statistics over bounded windows, and behaviour under threads. ManualClock
 * supplies a steady time and a wall-clock value that the test sets, so row timing and the first
 * column are predictable. Rows reach the file only when written: by flush_csv, by up or leave
 * events, or once enough rows are pending.
 */
#include "zorvik/core/latency_recorder.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zorvik {
namespace {

using namespace std::chrono_literals;

class TempDir {
 public:
  // mkdtemp replaces the trailing XXXXXX in place, so it needs the string's writable buffer. It
  // returns null on failure.
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zorvik-recorder-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() {
    // The error_code overload keeps cleanup from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A clock the test moves by hand.
struct ManualClock {
  // The recorder times row spacing and event rate with this steady value; wall appears as the
  // first column of each row.
  std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
  std::uint64_t wall = 1700000000123;

  LatencyClocks clocks() {
    // The lambdas capture this, so the ManualClock must outlive any recorder using it. In
    // RecorderTest, recorder is declared after clock and is therefore destroyed first.
    return LatencyClocks{[this] { return now; }, [this] { return wall; }};
  }
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::size_t row_count(const std::filesystem::path& path) {
  auto lines = read_lines(path);
  // Counts lines after the first, treating that line as the header; an empty or missing file gives
  // 0.
  return lines.empty() ? 0 : lines.size() - 1;
}

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The CSV is created, with its header, before the recorder opens it.
    csv = create_benchmark_csv(dir.path());
    recorder = std::make_unique<LatencyRecorder>(csv, clock.clocks());
  }

  TempDir dir;
  ManualClock clock;
  std::filesystem::path csv;
  std::unique_ptr<LatencyRecorder> recorder;
};

TEST(BenchmarkCsv, MissingFileIsCreatedWithHeader) {
  TempDir dir;
  auto folder = dir.path() / "nested" / "logs";
  auto path = create_benchmark_csv(folder);
  EXPECT_EQ(path, folder / "latency_benchmark.csv");
  std::string content = read_file(path);
  EXPECT_EQ(content,
            "Timestamp_ISO,Connection_Type,Client_IP,Device,RTT_ms,Jitter_ms,Packet_Rate_Hz,"
            "Inject_us,Action,Pressure\n");
  // The header with its newline is 105 bytes.
  EXPECT_EQ(content.size(), 105u);
}

TEST(BenchmarkCsv, ExistingFileIsLeftUntouchedAndGetsRowsAppended) {
  TempDir dir;
  auto path = dir.path() / "latency_benchmark.csv";
  {
    std::ofstream out(path, std::ios::binary);
    out << "whatever was here\n";
  }
  // An existing file is neither rewritten nor given a header; only its path is returned.
  EXPECT_EQ(create_benchmark_csv(dir.path()), path);
  EXPECT_EQ(read_file(path), "whatever was here\n");

  ManualClock clock;
  LatencyRecorder recorder(path, clock.clocks());
  // An "up" row is written at once, with no flush_csv call, and lands after the old text.
  recorder.record_event("up", 0.0f, 0.0);
  auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "whatever was here");
  // Columns are wall time, the default connection, client and device, then RTT with two decimals,
  // jitter, rate and inject time with one decimal, the action, and pressure with two decimals.
  EXPECT_EQ(lines[1], "1700000000123,Wi-Fi LAN,127.0.0.1,iPad,0.00,0.0,0.0,0.0,up,0.00");
}

TEST(BenchmarkCsv, DeletedFileIsRecreatedWithoutHeader) {
  TempDir dir;
  auto path = create_benchmark_csv(dir.path());
  // The recorder writes rows into whatever file is at the path and never adds the header itself.
  std::filesystem::remove(path);
  ManualClock clock;
  LatencyRecorder recorder(path, clock.clocks());
  recorder.record_event("down", 0.5f, 1.0);
  recorder.flush_csv();
  EXPECT_EQ(read_file(path), "1700000000123,Wi-Fi LAN,127.0.0.1,iPad,0.00,0.0,0.0,1.0,down,0.50\n");
}

TEST(BenchmarkCsv, UnwritableFolderIsIgnored) {
  // A path under a regular file can never be created.
  TempDir dir;
  auto blocker = dir.path() / "file";
  std::ofstream(blocker) << "x";
  // The path is returned even though the folder could not be made.
  auto path = create_benchmark_csv(blocker / "logs");
  EXPECT_EQ(path, blocker / "logs" / "latency_benchmark.csv");
  ManualClock clock;
  LatencyRecorder recorder(path, clock.clocks());
  recorder.record_event("up", 0.0f, 0.0);  // the rows are lost, nothing else happens
  recorder.flush_csv();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(RecorderTest, RowFormatCarriesClientAndFigures) {
  // A true third argument selects "Wired USB" as the connection. The first argument is written to
  // the client column as given.
  recorder->set_client_info("Wired USB (iPad Pro)", "iPad Pro", true);
  recorder->record_rtt(12.345);
  // RTT 12.345 appears as 12.35 and pressure 0.756 as 0.76.
  recorder->record_event("down", 0.756f, 15.0);
  recorder->flush_csv();
  auto lines = read_lines(csv);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "1700000000123,Wired USB,Wired USB (iPad Pro),iPad Pro,12.35,0.0,0.0,15.0,down,0.76");
}

TEST_F(RecorderTest, CountsTheUpAndLeaveRowsItMakes) {
  EXPECT_EQ(recorder->release_rows_made(), 0u);
  recorder->record_event("down", 0.5f, 15.0);
  recorder->record_event("move", 0.5f, 15.0);
  recorder->record_event("up", 0.0f, 15.0);
  recorder->record_event("leave", 0.0f, 15.0);
  // Only exact "up" and "leave" count, so this call leaves the count at 2.
  recorder->record_event("UP", 0.0f, 15.0);  // the words are exact
  EXPECT_EQ(recorder->release_rows_made(), 2u);
  auto lines = read_lines(csv);
  std::size_t in_file = 0;
  for (const auto& line : lines) {
    if (line.ends_with(",up,0.00") || line.ends_with(",leave,0.00")) ++in_file;
  }
  EXPECT_EQ(in_file, 2u);
}

TEST_F(RecorderTest, RowsWithoutRttReadZero) {
  // With no RTT recorded, the RTT column reads 0.00. Inject time 18.25 is written with one decimal
  // as 18.2.
  recorder->record_event("leave", 0.0f, 18.25);
  auto lines = read_lines(csv);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "1700000000123,Wi-Fi LAN,127.0.0.1,iPad,0.00,0.0,0.0,18.2,leave,0.00");
}

TEST_F(RecorderTest, ClientTextIsQuotedWhenItWouldBreakTheRow) {
  struct Case {
    std::string device;
    std::string field;
  };
  // A field is wrapped in quotes when it holds a comma, a quote, a line feed or a carriage return.
  // Inner quotes are doubled.
  const std::vector<Case> cases = {
      {"iPad, Pro", "\"iPad, Pro\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\rhere", "\"cr\rhere\""},
      {"plain iPad", "plain iPad"},
  };
  for (const auto& c : cases) {
    recorder->set_client_info("10.0.0.2", c.device, false);
    recorder->record_event("down", 1.0f, 2.0);
  }
  recorder->set_client_info("a,b", "iPad", false);
  // Moving the clock 100 ms on lets the free-form action make a row, as a move would. Its
  // comma-bearing text is quoted in the action column like client text.
  clock.now += 100ms;  // a row for a free-form action
  recorder->record_event("x,y", 0.25f, 2.0);
  recorder->flush_csv();

  std::string expected(kBenchmarkCsvHeader);
  for (const auto& c : cases) {
    expected += "1700000000123,Wi-Fi LAN,10.0.0.2," + c.field + ",0.00,0.0,0.0,2.0,down,1.00\n";
  }
  expected += "1700000000123,Wi-Fi LAN,\"a,b\",iPad,0.00,0.0,0.0,2.0,\"x,y\",0.25\n";
  EXPECT_EQ(read_file(csv), expected);
}

TEST_F(RecorderTest, ClientTextThatLooksLikeAFormulaOpensAsText) {
  struct Case {
    std::string device;
    std::string field;
  };
  // A field whose first character is =, +, -, @, tab or carriage return gets a leading apostrophe.
  // Quoting is then applied to the result. Text with = elsewhere, and an empty field, are
  // unchanged.
  const std::vector<Case> cases = {
      {"=1+2", "'=1+2"},
      {"+cmd", "'+cmd"},
      {"-2+3", "'-2+3"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tTab", "'\tTab"},
      {"=HYPERLINK(\"x\",\"y\")", "\"'=HYPERLINK(\"\"x\"\",\"\"y\"\")\""},
      {"\r=1", "\"'\r=1\""},
      {"iPad = 1", "iPad = 1"},
      {"", ""},
  };
  for (const auto& c : cases) {
    recorder->set_client_info("Wi-Fi", c.device, false);
    recorder->record_event("down", 1.0f, 2.0);
  }
  recorder->flush_csv();

  std::string expected(kBenchmarkCsvHeader);
  for (const auto& c : cases) {
    expected += "1700000000123,Wi-Fi LAN,Wi-Fi," + c.field + ",0.00,0.0,0.0,2.0,down,1.00\n";
  }
  EXPECT_EQ(read_file(csv), expected);
}

TEST_F(RecorderTest, MovesMakeOneRowPer100Milliseconds) {
  // The down makes a row at the start time.
  recorder->record_event("down", 0.5f, 1.0);
  // Moves 10 ms apart: the 10th lands 100 ms after the down's row.
  for (int i = 1; i <= 25; ++i) {
    clock.now += 10ms;
    // Setting wall to the move's number makes its row identifiable by the first column.
    clock.wall = static_cast<std::uint64_t>(i);
    recorder->record_event("move", 0.5f, 1.0);
  }
  clock.now += 10ms;
  clock.wall = 99;
  recorder->record_event("up", 0.0f, 1.0);
  auto lines = read_lines(csv);
  // Header, down, moves 10 and 20 (each 100 ms after the previous row), and the up, which always
  // makes a row and writes everything pending.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[1].find(",down,"), std::string::npos);
  EXPECT_EQ(lines[2].substr(0, 3), "10,");
  EXPECT_EQ(lines[3].substr(0, 3), "20,");
  EXPECT_EQ(lines[4].substr(0, 3), "99,");
}

TEST(RecorderRows, RowRuleAtTheHundredMillisecondBoundary) {
  struct Case {
    std::chrono::microseconds gap;
    bool row;
  };
  for (const Case& c : {Case{99'999us, false}, Case{100ms, true}, Case{250ms, true}}) {
    TempDir fresh;
    auto path = create_benchmark_csv(fresh.path());
    ManualClock manual;
    LatencyRecorder rec(path, manual.clocks());
    // The gap is measured from construction, so the last-row time starts there. Exactly 100 ms is
    // enough for a row; 99.999 ms is not.
    manual.now += c.gap;
    rec.record_event("move", 0.5f, 1.0);
    rec.flush_csv();
    EXPECT_EQ(row_count(path), c.row ? 1u : 0u) << c.gap.count();
  }
}

TEST(RecorderRows, FlushThresholdWithoutExtendedLogging) {
  struct Case {
    int downs;           // row-making events kept pending
    bool move_makes_row;  // whether the final move comes 100 ms after the last row
    std::size_t flushed;
  };
  // Without extended logging, rows are written once 500 are pending. 499 downs plus a row-making
  // move reach 500. A move that makes no row, or 498 downs plus a row, stays below and writes
  // nothing.
  for (const Case& c : {Case{499, true, 500}, Case{499, false, 0}, Case{498, true, 0}}) {
    TempDir fresh;
    auto path = create_benchmark_csv(fresh.path());
    ManualClock manual;
    LatencyRecorder rec(path, manual.clocks());
    for (int i = 0; i < c.downs; ++i) rec.record_event("down", 0.5f, 1.0);
    EXPECT_EQ(row_count(path), 0u);
    manual.now += c.move_makes_row ? 100ms : 50ms;
    rec.record_event("move", 0.5f, 1.0);
    EXPECT_EQ(row_count(path), c.flushed) << c.downs << " " << c.move_makes_row;
  }
}

TEST_F(RecorderTest, ExtendedLoggingRowsEveryEventAndFlushesAt5000) {
  recorder->set_extended_logging(true);
  // With extended logging every move makes a row, and 4999 pending rows are not yet written.
  for (int i = 0; i < 4999; ++i) recorder->record_event("move", 0.5f, 1.0);
  EXPECT_EQ(row_count(csv), 0u);
  recorder->record_event("move", 0.5f, 1.0);
  EXPECT_EQ(row_count(csv), 5000u);
  recorder->set_extended_logging(false);
  // Back in normal mode, a move less than 100 ms after the last row makes no row, so the count
  // stays at 5000 even after the flush.
  recorder->record_event("move", 0.5f, 1.0);  // within 100 ms of the last row
  recorder->flush_csv();
  EXPECT_EQ(row_count(csv), 5000u);
}

TEST_F(RecorderTest, UpAndLeaveFlushEverythingPending) {
  for (const char* action : {"up", "leave"}) {
    recorder->record_event("down", 0.5f, 1.0);
    recorder->record_event("down", 0.5f, 1.0);
    std::size_t before = row_count(csv);
    // Two pending downs plus the up or leave row itself give three new lines at once.
    recorder->record_event(action, 0.0f, 1.0);
    EXPECT_EQ(row_count(csv), before + 3) << action;
  }
  // Case matters: "Up" is an ordinary event.
  recorder->record_event("Up", 0.0f, 1.0);
  EXPECT_EQ(row_count(csv), 6u);
}

TEST_F(RecorderTest, RttStatistics) {
  struct Case {
    std::vector<double> samples;
    LatencyStats expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {{}, {0.0, 0.0, 0.0, 0.0, 0.0, 0.0}},
      {{10.0, 20.0, 30.0}, {20.0, 10.0, 30.0, 10.0, 0.0, 0.0}},
      {{7.5}, {7.5, 7.5, 7.5, 0.0, 0.0, 0.0}},
  };
  for (const auto& c : cases) {
    ManualClock manual;
    LatencyRecorder rec(dir.path() / "unused.csv", manual.clocks());
    for (double s : c.samples) rec.record_rtt(s);
    auto stats = rec.snapshot_stats();
    EXPECT_DOUBLE_EQ(stats.rtt_mean_ms, c.expected.rtt_mean_ms);
    EXPECT_DOUBLE_EQ(stats.rtt_min_ms, c.expected.rtt_min_ms);
    EXPECT_DOUBLE_EQ(stats.rtt_max_ms, c.expected.rtt_max_ms);
    EXPECT_DOUBLE_EQ(stats.rtt_std_dev_ms, c.expected.rtt_std_dev_ms);
  }

  // Not-a-number samples are skipped by minimum and maximum only.
  ManualClock manual;
  LatencyRecorder rec(dir.path() / "unused.csv", manual.clocks());
  // With only a NaN sample, min and max stay 0. After 4.0 is added they both read 4.0, but the
  // mean takes in the NaN.
  rec.record_rtt(nan);
  auto all_nan = rec.snapshot_stats();
  EXPECT_EQ(all_nan.rtt_min_ms, 0.0);
  EXPECT_EQ(all_nan.rtt_max_ms, 0.0);
  rec.record_rtt(4.0);
  auto mixed = rec.snapshot_stats();
  EXPECT_EQ(mixed.rtt_min_ms, 4.0);
  EXPECT_EQ(mixed.rtt_max_ms, 4.0);
  EXPECT_TRUE(std::isnan(mixed.rtt_mean_ms));
}

TEST_F(RecorderTest, WindowDropsTheOldestRttSample) {
  // The window holds 10000 RTT samples, so the large first value survives 9999 more and drops out
  // on the next one.
  recorder->record_rtt(1000000.0);
  for (int i = 0; i < 9999; ++i) recorder->record_rtt(5.0);
  EXPECT_EQ(recorder->snapshot_stats().rtt_max_ms, 1000000.0);
  recorder->record_rtt(5.0);
  auto stats = recorder->snapshot_stats();
  EXPECT_EQ(stats.rtt_max_ms, 5.0);
  EXPECT_DOUBLE_EQ(stats.rtt_mean_ms, 5.0);
  EXPECT_EQ(stats.rtt_std_dev_ms, 0.0);
}

TEST_F(RecorderTest, EventRateAndInjectMean) {
  EXPECT_EQ(recorder->snapshot_stats().event_rate_hz, 0.0);
  recorder->record_event("move", 0.5f, 10.0);
  // A single event gives no interval, so the rate stays 0.
  EXPECT_EQ(recorder->snapshot_stats().event_rate_hz, 0.0);
  for (int i = 1; i <= 10; ++i) {
    clock.now += 100ms;
    recorder->record_event("move", 0.5f, i % 2 ? 20.0 : 10.0);
  }
  auto stats = recorder->snapshot_stats();
  EXPECT_NEAR(stats.event_rate_hz, 10.0, 1e-9);
  // Eleven events 100 ms apart give 10 intervals in 1 s, so 10 Hz. Inject times are one 10, five
  // 20s and five 10s: 160 over 11.
  EXPECT_NEAR(stats.inject_mean_us, 160.0 / 11.0, 1e-9);

  // Events at the same instant give no rate.
  ManualClock manual;
  LatencyRecorder rec(dir.path() / "unused.csv", manual.clocks());
  rec.record_event("move", 0.5f, 1.0);
  rec.record_event("move", 0.5f, 1.0);
  // Events at the same instant span zero time, and the rate is reported as 0 rather than divided
  // by zero.
  EXPECT_EQ(rec.snapshot_stats().event_rate_hz, 0.0);
}

TEST_F(RecorderTest, EventWindowKeepsTheNewest10000) {
  // One slow event, then 10000 fast ones: once the slow one has dropped out
  // the rate reflects only the fast ones.
  recorder->record_event("move", 0.5f, 1000.0);
  clock.now += 100s;
  for (int i = 0; i < 10000; ++i) {
    clock.now += 1ms;
    recorder->record_event("move", 0.5f, 1.0);
  }
  auto stats = recorder->snapshot_stats();
  // Only the 10000 fast events remain: 9999 intervals over 9.999 s give 1000 Hz. The slow event's
  // 1000 µs is gone from the mean.
  EXPECT_NEAR(stats.event_rate_hz, 1000.0, 1e-6);
  EXPECT_DOUBLE_EQ(stats.inject_mean_us, 1.0);
}

TEST(RecorderConcurrency, ConcurrentFlushesKeepEveryRowWhole) {
  TempDir dir;
  auto path = create_benchmark_csv(dir.path());
  constexpr int kRecorders = 2;
  constexpr int kRounds = 5;
  // 4999 stays one row below the automatic write at 5000 in extended mode, so each batch is
  // written by the explicit flush_csv.
  constexpr int kRowsPerBatch = 4999;
  // A long device name makes each batch far larger than a pipe buffer or page.
  const std::string device_a(300, 'a');
  const std::string device_b(300, 'b');
  std::vector<std::unique_ptr<LatencyRecorder>> recorders;
  for (int r = 0; r < kRecorders; ++r) {
    // These recorders are built without a ManualClock, so the timestamp varies and rows are
    // compared from the first comma onward.
    recorders.push_back(std::make_unique<LatencyRecorder>(path));
    recorders.back()->set_client_info("10.0.0." + std::to_string(r), r ? device_b : device_a, false);
    recorders.back()->set_extended_logging(true);
  }
  std::vector<std::thread> threads;
  for (int r = 0; r < kRecorders; ++r) {
    threads.emplace_back([&, r] {
      for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kRowsPerBatch; ++i) recorders[r]->record_event("move", 0.5f, 3.0);
        recorders[r]->flush_csv();
      }
    });
  }
  for (auto& t : threads) t.join();

  auto lines = read_lines(path);
  // The header plus 2 × 5 × 4999 rows; a torn or interleaved write would change the count or break
  // a row's text.
  ASSERT_EQ(lines.size(), 1u + kRecorders * kRounds * kRowsPerBatch);
  std::size_t a = 0;
  std::size_t b = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto& line = lines[i];
    auto first = line.find(',');
    ASSERT_NE(first, std::string::npos);
    std::string rest = line.substr(first);
    if (rest == ",Wi-Fi LAN,10.0.0.0," + device_a + ",0.00,0.0,0.0,3.0,move,0.50") {
      ++a;
    } else if (rest == ",Wi-Fi LAN,10.0.0.1," + device_b + ",0.00,0.0,0.0,3.0,move,0.50") {
      ++b;
    } else {
      FAIL() << "broken row " << i << ": " << line.substr(0, 80);
    }
  }
  EXPECT_EQ(a, static_cast<std::size_t>(kRounds * kRowsPerBatch));
  EXPECT_EQ(b, static_cast<std::size_t>(kRounds * kRowsPerBatch));
}

TEST(RecorderConcurrency, SharedRecorderUnderManyThreads) {
  TempDir dir;
  auto path = create_benchmark_csv(dir.path());
  LatencyRecorder recorder(path);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&recorder, t] {
      for (int i = 0; i < 2000; ++i) {
        recorder.record_rtt(i);
        // Both down and up make a row every time, so 4 × 2000 rows must appear. Client changes and
        // snapshots run alongside.
        recorder.record_event(i % 50 == 0 ? "up" : "down", 0.5f, 1.0);
        if (i % 100 == 0) recorder.set_client_info("c" + std::to_string(t), "dev", t % 2);
        if (i % 300 == 0) recorder.snapshot_stats();
      }
      recorder.flush_csv();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(row_count(path), 8000u);
}

}  // namespace
}  // namespace zorvik
