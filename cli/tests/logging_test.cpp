/*
 * Tests the logging pieces of the command line program. These are the parsing of a filter text
 * into per-target levels and the choice of log folder per platform. Also covered are the exact
 * line layout of LogLineFormatter, the DailyFile that names files by UTC day and prunes old ones,
 * and the NonBlockingFileSink that queues lines for a writer thread and counts what it drops.
 * InstalledLogging then runs build_logging end to end, with a temporary file standing in for the
 * console, and checks what the console and the daily file receive.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <fstream>
#include <regex>
#include <sstream>

#include <spdlog/details/log_msg.h>

#include "test_support.hpp"
#include "zorvik/cli/daily_file.hpp"
#include "zorvik/cli/logging.hpp"
#include "zorvik/core/log.hpp"

namespace zorvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using spdlog::level::level_enum;

// With no filter text, targets whose names begin with the full word zorvik get debug and all
// others get info. "zorvi", a shorter prefix, is treated as a foreign target.
TEST(LogFilter, DefaultGivesDebugToOwnTargetsOnly) {
  LogFilter filter = log_filter_from_env(nullptr);
  EXPECT_EQ(filter.level_for("zorvik"), spdlog::level::debug);
  EXPECT_EQ(filter.level_for("zorvik_core::mdns"), spdlog::level::debug);
  EXPECT_EQ(filter.level_for("zorvik_server::server"), spdlog::level::debug);
  EXPECT_EQ(filter.level_for("boost"), spdlog::level::info);
  EXPECT_EQ(filter.level_for("zorvi"), spdlog::level::info);
}

TEST(LogFilter, LongestMatchingTargetWins) {
  // Spaces around directives are ignored, and the bare level is the default for unmatched targets.
  // For zorvik_core::mdns the directives zorvik, zorvik_core and zorvik_core::mdns all match, and
  // the longest gives off. zorvik_server::ws matches only zorvik, so it gets info, and the
  // unmatched target gets warn.
  auto filter = parse_log_filter(" warn , zorvik=info,zorvik_core=trace, zorvik_core::mdns=off ");
  ASSERT_TRUE(filter);
  EXPECT_EQ(filter->level_for("hyper"), spdlog::level::warn);
  EXPECT_EQ(filter->level_for("zorvik"), spdlog::level::info);
  EXPECT_EQ(filter->level_for("zorvik_server::ws"), spdlog::level::info);
  EXPECT_EQ(filter->level_for("zorvik_core::usbmux"), spdlog::level::trace);
  EXPECT_EQ(filter->level_for("zorvik_core::mdns"), spdlog::level::off);
}

TEST(LogFilter, TargetWithoutBareLevelLeavesOthersOff) {
  // Level names are accepted in upper case. With no bare level, unmatched targets are off, and a
  // target given without a level is enabled at trace.
  auto filter = parse_log_filter("zorvik=ERROR");
  ASSERT_TRUE(filter);
  EXPECT_EQ(filter->level_for("zorvik_gui::app"), spdlog::level::err);
  EXPECT_EQ(filter->level_for("library"), spdlog::level::off);
  auto all = parse_log_filter("zorvik");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->level_for("zorvik"), spdlog::level::trace);
}

TEST(LogFilter, AnyInvalidDirectiveGivesTheDefault) {
  // Each text is empty, has an unknown level, lacks a target or level, contains a space or carries
  // a bracketed span. The filter is rejected whole, never applied in part, and log_filter_from_env
  // then falls back to the default levels.
  for (const char* text : {"", " , ", "info=loud", "zorvik=loud", "=debug", "info,zorvik=", "a b=info",
                           "info,[span]=debug"}) {
    EXPECT_FALSE(parse_log_filter(text).has_value()) << text;
    LogFilter filter = log_filter_from_env(text);
    EXPECT_EQ(filter.level_for("zorvik_x"), spdlog::level::debug) << text;
    EXPECT_EQ(filter.level_for("other"), spdlog::level::info) << text;
  }
  // Invalid UTF-8 around a valid filter text still gives the default.
  LogFilter bad_text = log_filter_from_env("error,zorvik=error\xc3");
  EXPECT_EQ(bad_text.level_for("zorvik"), spdlog::level::debug);
}

// An absolute data home is used as given. A null, empty or relative one falls back to home plus
// .local/share. With no usable home the folder is the relative path logs.
TEST(LogFolder, FollowsTheDataHomeConvention) {
  EXPECT_EQ(xdg_log_folder("/data", "/home/u"), fs::path("/data/zorvik/logs"));
  EXPECT_EQ(xdg_log_folder(nullptr, "/home/u"), fs::path("/home/u/.local/share/zorvik/logs"));
  EXPECT_EQ(xdg_log_folder("", "/home/u"), fs::path("/home/u/.local/share/zorvik/logs"));
  EXPECT_EQ(xdg_log_folder("relative", "/home/u"), fs::path("/home/u/.local/share/zorvik/logs"));
  EXPECT_EQ(xdg_log_folder(nullptr, nullptr), fs::path("logs"));
  EXPECT_EQ(xdg_log_folder(nullptr, ""), fs::path("logs"));
}

TEST(LogFolder, OnTheMacLivesInApplicationSupport) {
  EXPECT_EQ(mac_log_folder("/Users/u"),
            fs::path("/Users/u/Library/Application Support/com.Zorvik.Zorvik/logs"));
  EXPECT_EQ(mac_log_folder(nullptr), fs::path("logs"));
  EXPECT_EQ(mac_log_folder(""), fs::path("logs"));
}

// log_folder_for applies the rule of the platform it was built for, so only one branch runs on a
// given machine.
TEST(LogFolder, ThisPlatformsRuleApplies) {
#if defined(__APPLE__)
  EXPECT_EQ(log_folder_for("/data", "/Users/u"), mac_log_folder("/Users/u"));
#else
  EXPECT_EQ(log_folder_for("/data", "/home/u"), xdg_log_folder("/data", "/home/u"));
  EXPECT_EQ(log_folder_for(nullptr, "/home/u"), xdg_log_folder(nullptr, "/home/u"));
#endif
}

// Builds a log_msg by hand with a fixed time and with the target as logger name, so that a whole
// formatted line can be compared without depending on the clock.
std::string format_line(level_enum level, std::string_view target, std::string_view text,
                        std::chrono::system_clock::time_point time) {
  spdlog::details::log_msg msg(time, spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()),
                               level, spdlog::string_view_t(text.data(), text.size()));
  spdlog::memory_buf_t out;
  LogLineFormatter formatter;
  formatter.format(msg, out);
  return std::string(out.data(), out.size());
}

TEST(LogLineFormatter, WritesTheExactLine) {
  // 2026-01-31T08:15:02.123456Z
  auto time = std::chrono::system_clock::time_point(std::chrono::seconds(1769847302)) + 123456us;
  // Level names are right-aligned in five columns, so INFO and WARN are preceded by two spaces and
  // ERROR, DEBUG and TRACE by one. The fraction always has six digits, zero-filled when the time
  // is a whole second, as in the trace line.
  EXPECT_EQ(format_line(spdlog::level::info, "zorvik", "hello", time),
            "2026-01-31T08:15:02.123456Z  INFO zorvik: hello\n");
  EXPECT_EQ(format_line(spdlog::level::warn, "zorvik_core::mdns", "w", time),
            "2026-01-31T08:15:02.123456Z  WARN zorvik_core::mdns: w\n");
  EXPECT_EQ(format_line(spdlog::level::err, "t", "e", time), "2026-01-31T08:15:02.123456Z ERROR t: e\n");
  EXPECT_EQ(format_line(spdlog::level::debug, "t", "d", time), "2026-01-31T08:15:02.123456Z DEBUG t: d\n");
  EXPECT_EQ(format_line(spdlog::level::trace, "t", "x", time - 123456us),
            "2026-01-31T08:15:02.000000Z TRACE t: x\n");
}

TEST(DailyFile, NamesFilesByUtcDayAndKeepsFive) {
  test::TempDir dir;
  // day(n) is exactly n days after the epoch, at UTC midnight.
  auto day = [](int n) { return std::chrono::system_clock::time_point(std::chrono::hours(24 * n)); };
  // Seven old files, 1970-01-02 .. 1970-01-08, plus files that are not ours.
  for (int n = 1; n <= 7; ++n) test::write_file(dir.path() / ("zorvik." + utc_day(day(n)) + ".log"), "old\n");
  test::write_file(dir.path() / "zorvik.notadate.log", "keep\n");
  test::write_file(dir.path() / "latency_benchmark.csv", "keep\n");

  // One minute before the end of UTC day 10, so the new file takes day 10's name. The two extra
  // minutes added later cross into day 11.
  auto now = day(10) + std::chrono::hours(23) + std::chrono::minutes(59);
  // The clock lambda captures now by reference, so moving now later in the test changes what
  // DailyFile sees on each write.
  auto opened = DailyFile::open(dir.path(), "zorvik", "log", 5, [&] { return now; });
  ASSERT_TRUE(opened) << opened.error().message;
  auto file = std::move(*opened);
  EXPECT_EQ(file->current_path().filename(), "zorvik.1970-01-11.log");
  // Seven old files plus today's makes eight, and keeping five removes the three oldest. Names
  // that are not a date, or that have another prefix, are never counted or removed.
  EXPECT_EQ(test::log_files(dir.path()),
            (std::vector<std::string>{"zorvik.1970-01-05.log", "zorvik.1970-01-06.log", "zorvik.1970-01-07.log",
                                      "zorvik.1970-01-08.log", "zorvik.1970-01-11.log"}));
  EXPECT_TRUE(fs::exists(dir.path() / "zorvik.notadate.log"));
  EXPECT_TRUE(fs::exists(dir.path() / "latency_benchmark.csv"));

  file->write("before midnight\n");
  now += std::chrono::minutes(2);  // past midnight UTC
  // The write after midnight goes to a new file for the new day. Pruning runs again, so the oldest
  // remaining dated file is removed and the count stays at five.
  file->write("after midnight\n");
  file->flush();
  EXPECT_EQ(test::read_file(dir.path() / "zorvik.1970-01-11.log"), "before midnight\n");
  EXPECT_EQ(test::read_file(dir.path() / "zorvik.1970-01-12.log"), "after midnight\n");
  EXPECT_EQ(test::log_files(dir.path()).size(), 5u);
  EXPECT_FALSE(fs::exists(dir.path() / "zorvik.1970-01-05.log"));
}

TEST(DailyFile, AppendsToTodaysFile) {
  test::TempDir dir;
  auto now = std::chrono::system_clock::now();
  fs::path today = dir.path() / ("zorvik." + utc_day(now) + ".log");
  test::write_file(today, "earlier\n");
  auto opened = DailyFile::open(dir.path(), "zorvik", "log", 5);
  ASSERT_TRUE(opened);
  (*opened)->write("later\n");
  (*opened)->flush();
  // An existing file for the current day is appended to, not truncated.
  EXPECT_EQ(test::read_file(today), "earlier\nlater\n");
}

TEST(DailyFile, FailsWhenTheFolderIsNotWritable) {
  test::TempDir dir;
  test::write_file(dir.path() / "file", "x");
  // The folder path is a regular file, so open must report an error rather than create anything.
  auto opened = DailyFile::open(dir.path() / "file", "zorvik", "log", 5);
  EXPECT_FALSE(opened);
}

spdlog::details::log_msg message(std::string_view text) {
  // The message only views the text. In the loops below the string is a temporary that ends with
  // the full sink.log(...) expression, so log() is the only place it can be read.
  return spdlog::details::log_msg("zorvik", spdlog::level::info, spdlog::string_view_t(text.data(), text.size()));
}

TEST(NonBlockingFileSink, WritesQueuedLinesInOrder) {
  test::TempDir dir;
  auto opened = DailyFile::open(dir.path(), "zorvik", "log", 5);
  ASSERT_TRUE(opened);
  fs::path path = (*opened)->current_path();
  NonBlockingFileSink sink(std::move(*opened), kLogQueueLines);
  sink.set_formatter(std::make_unique<LogLineFormatter>());
  for (int i = 0; i < 1000; ++i) sink.log(message("line " + std::to_string(i)));
  // drain waits up to 30 s for the writer thread to write everything queued. Every line must
  // arrive in order, and none may be dropped with 1000 lines.
  ASSERT_TRUE(sink.drain(30s));
  std::istringstream lines(test::read_file(path));
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    EXPECT_TRUE(line.ends_with(" INFO zorvik: line " + std::to_string(n))) << line;
    ++n;
  }
  EXPECT_EQ(n, 1000);
  EXPECT_EQ(sink.dropped(), 0u);
}

TEST(NonBlockingFileSink, DropsLinesWhenTheQueueIsFull) {
  test::TempDir dir;
  // The clock is read for every line written: holding it holds the writer
  // thread, as a slow disk would.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> clock_reads{0};
  // The first clock read, made inside open, returns at once. Every later read blocks until release
  // is set, which stalls the writer thread on its first line.
  auto clock = [&, released] {
    if (clock_reads++ > 0) released.wait();
    return std::chrono::system_clock::now();
  };
  auto opened = DailyFile::open(dir.path(), "zorvik", "log", 5, clock);
  ASSERT_TRUE(opened);
  fs::path path = (*opened)->current_path();
  // Queue capacity 4, so at most eight of the 20 lines can be held: one batch with the stalled
  // writer and one batch queued.
  NonBlockingFileSink sink(std::move(*opened), 4);
  const std::size_t total = 20;
  for (std::size_t i = 0; i < total; ++i) sink.log(message("x"));
  // At most one batch of four is with the writer, four more wait in the queue.
  EXPECT_GE(sink.dropped(), total - 8);
  release.set_value();
  ASSERT_TRUE(sink.drain(30s));
  std::size_t written = 0;
  std::istringstream lines(test::read_file(path));
  for (std::string line; std::getline(lines, line);) ++written;
  // Every line is either written or counted as dropped, never lost silently.
  EXPECT_EQ(written + sink.dropped(), total);
  EXPECT_LE(written, 8u);
}

}  // namespace
}  // namespace zorvik

namespace zorvik {
namespace {

// Builds the outputs into a temporary folder and a console file, installs
// them for every target, and removes them again at the end.
class InstalledLogging : public ::testing::Test {
 protected:
  // A tmpfile stands in for the console so its text can be read back. The filter is copied into
  // the lambda, so it stays valid for as long as the targets use it.
  void install(bool colour, std::optional<std::string> filter_text = std::nullopt) {
    console_ = std::tmpfile();
    LoggingConfig config;
    config.folder = dir_.path() / "zorvik" / "logs";
    config.colour = colour;
    config.filter_text = std::move(filter_text);
    config.console = console_;
    setup_ = build_logging(config);
    configure_log_targets(setup_.sinks, [filter = setup_.filter](std::string_view target) {
      return filter.level_for(target);
    });
  }
  void TearDown() override {
    // Sinks are detached from every target before the console FILE is closed, so no sink writes to
    // a closed stream.
    configure_log_targets({}, [](std::string_view) { return spdlog::level::off; });
    if (console_) std::fclose(console_);
  }

  std::string console_text() {
    // Buffered output must be flushed, and the position moved back to the start, before reading
    // what was written so far.
    std::fflush(console_);
    std::rewind(console_);
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, console_)) > 0;) text.append(buffer, n);
    return text;
  }
  std::string file_text() {
    EXPECT_TRUE(setup_.file);
    if (!setup_.file) return {};
    // The file sink writes on its own thread, so the file is read only after drain reports that
    // the queue is empty. Exactly one daily file is expected.
    EXPECT_TRUE(setup_.file->drain(std::chrono::seconds(30)));
    auto files = test::log_files(dir_.path() / "zorvik" / "logs");
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? "" : test::read_file(dir_.path() / "zorvik" / "logs" / files.back());
  }

  test::TempDir dir_;
  std::FILE* console_ = nullptr;
  LoggingSetup setup_;
};

TEST_F(InstalledLogging, OwnDebugLinesAreWrittenLibraryDebugLinesAreNot) {
  install(false);
  log_target("zorvik")->debug("own start-up debug");
  log_target("zorvik_core::mdns")->debug("own module debug");
  log_target("hyper")->debug("library debug");
  log_target("hyper")->info("library info");
  log_target("zorvik_server::server")->trace("own trace");

  // The default filter applies equally to both outputs: debug lines from own targets, info and
  // above from libraries, and no trace.
  for (const std::string& text : {console_text(), file_text()}) {
    EXPECT_NE(text.find("DEBUG zorvik: own start-up debug\n"), std::string::npos) << text;
    EXPECT_NE(text.find("DEBUG zorvik_core::mdns: own module debug\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" INFO hyper: library info\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("library debug"), std::string::npos) << text;
    EXPECT_EQ(text.find("own trace"), std::string::npos) << text;
  }
  EXPECT_FALSE(setup_.warning);
}

TEST_F(InstalledLogging, ColoursOnlyTheConsole) {
  install(true);
  log_target("zorvik")->warn("careful");
  std::string console = console_text();
  EXPECT_NE(console.find("\x1b["), std::string::npos) << console;
  EXPECT_NE(console.find("careful"), std::string::npos);
  std::string file = file_text();
  EXPECT_NE(file.find("  WARN zorvik: careful\n"), std::string::npos) << file;
  // Colour applies only to the console sink, and the file line keeps the plain layout.
  EXPECT_EQ(file.find('\x1b'), std::string::npos) << file;
}

TEST_F(InstalledLogging, WithoutColourNoEscapeCodes) {
  install(false);
  log_target("zorvik")->error("broken");
  std::string console = console_text();
  EXPECT_EQ(console.find('\x1b'), std::string::npos) << console;
  // regex_match must cover the whole text, so the console holds exactly this one uncoloured line.
  EXPECT_TRUE(std::regex_match(console, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ERROR zorvik: broken\n)")))
      << console;
}

TEST_F(InstalledLogging, FilterTextReplacesTheDefault) {
  // The given text replaces the default entirely, so zorvik drops to warn and only zorvik_core
  // targets keep info.
  install(false, "warn,zorvik_core=info");
  log_target("zorvik")->info("start-up info");
  log_target("zorvik")->warn("start-up warning");
  log_target("zorvik_core::mdns")->info("module info");
  log_target("zorvik_core::mdns")->debug("module debug");
  std::string text = console_text();
  EXPECT_EQ(text.find("start-up info"), std::string::npos) << text;
  EXPECT_NE(text.find("start-up warning"), std::string::npos) << text;
  EXPECT_NE(text.find("module info"), std::string::npos) << text;
  EXPECT_EQ(text.find("module debug"), std::string::npos) << text;
}

TEST_F(InstalledLogging, InvalidFilterTextGivesTheDefault) {
  // An unknown level invalidates the whole text, so the default filter applies: own debug lines
  // pass and library debug lines do not.
  install(false, "info,zorvik=verbose");
  log_target("zorvik")->debug("own debug");
  log_target("hyper")->debug("library debug");
  std::string text = console_text();
  EXPECT_NE(text.find("own debug"), std::string::npos) << text;
  EXPECT_EQ(text.find("library debug"), std::string::npos) << text;
}

TEST_F(InstalledLogging, UnusableFolderKeepsTheConsoleAndWarns) {
  // A file where the folder's parent should be: the folder cannot be created.
  test::write_file(dir_.path() / "zorvik", "not a folder");
  install(false);
  // A folder that cannot be created leaves no file sink, but logging still works through the
  // console, and the warning names the folder it tried.
  EXPECT_FALSE(setup_.file);
  ASSERT_TRUE(setup_.warning);
  EXPECT_NE(setup_.warning->find((dir_.path() / "zorvik" / "logs").string()), std::string::npos);
  log_target("zorvik")->info("still here");
  EXPECT_NE(console_text().find(" INFO zorvik: still here\n"), std::string::npos);
}

}  // namespace
}  // namespace zorvik
