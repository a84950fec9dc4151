#pragma once
// Logging set-up: console and daily files, one line format for both, and a
// level filter by target prefix.
#include <chrono>
#include <cstdio>
#include <memory>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/formatter.h>

namespace zorvik {

// The environment variable whose value replaces the default filter.
inline constexpr const char* kLogFilterEnv = "ZORVIK_LOG";
inline constexpr std::string_view kDefaultLogFilter = "info,zorvik=debug";
inline constexpr std::size_t kLogQueueLines = 128000;
inline constexpr std::size_t kMaxLogFiles = 5;

// Comma-separated directives: a bare level ("info") for every target, or
// "target=level" for the targets that begin with "target"; the longest
// matching target wins, and a target no directive covers logs nothing.
// Levels: trace, debug, info, warn, error, off; a target alone means trace.
struct LogFilter {
  std::optional<spdlog::level::level_enum> default_level;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> directives;

  spdlog::level::level_enum level_for(std::string_view target) const;
};

// Nothing when any directive is invalid or there is none.
std::optional<LogFilter> parse_log_filter(std::string_view text);
// The variable's value when it is valid UTF-8 and a valid filter, else the default.
LogFilter log_filter_from_env(const char* value);

// "<data home>/zorvik/logs" with the data home from XDG_DATA_HOME (when
// absolute) or HOME/.local/share; the relative "logs" without either.
std::filesystem::path xdg_log_folder(const char* xdg_data_home, const char* home);
// "HOME/Library/Application Support/com.Zorvik.Zorvik/logs"; the relative
// "logs" without a home folder.
std::filesystem::path mac_log_folder(const char* home);
// The folder of this platform: mac_log_folder on macOS, xdg_log_folder elsewhere.
std::filesystem::path log_folder_for(const char* xdg_data_home, const char* home);
std::filesystem::path default_log_folder();

// 2026-01-31T08:15:02.123456Z  INFO zorvik: message
class LogLineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;
};

class NonBlockingFileSink;

struct LoggingConfig {
  std::filesystem::path folder;
  bool colour = true;
  std::optional<std::string> filter_text;  // the filter variable's value, when set
  std::FILE* console = stdout;
};

// The outputs and the filter, not yet installed.
struct LoggingSetup {
  std::vector<spdlog::sink_ptr> sinks;            // console first, then the file writer
  std::shared_ptr<NonBlockingFileSink> file;      // absent when the folder is not usable
  LogFilter filter;
  std::optional<std::string> warning;             // why there are no log files
};

// Creates the folder (with its parents) and today's file in it.
LoggingSetup build_logging(const LoggingConfig& config);

// Installs console output and, when the log folder is usable, the daily
// file writer; otherwise prints one warning on standard error. Returns the
// log folder in every case. Only the first call installs anything.
std::filesystem::path init_logging();

// Waits, at most `limit`, until the queued file lines are written.
void flush_logging(std::chrono::milliseconds limit);

}  // namespace zorvik
