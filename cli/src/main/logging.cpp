/*
 * Sets up the program's logging: a filter parsed from comma-separated directives, a log folder
 * chosen from the environment, one line formatter for console and file, and a one-time install.
 * init_logging finds the folder, reads NO_COLOR and the filter variable, and gets sinks and filter
 * from build_logging. It keeps the file sink in a file-level pointer and passes sinks and filter
 * to configure_log_targets. flush_logging later drains that same sink. install_mutex guards both
 * the installed flag and the pointer.
 */
#include "zorvik/cli/logging.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include "zorvik/cli/daily_file.hpp"
#include "zorvik/core/log.hpp"

namespace zorvik {

namespace fs = std::filesystem;
using spdlog::level::level_enum;

namespace {

// An all-blank piece gives an empty view, which parse_log_filter then skips.
std::string_view trim(std::string_view text) {
  const char* blanks = " \t\r\n";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

std::optional<level_enum> parse_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  if (lower == "warn") return spdlog::level::warn;
  // The text is "error" while the spdlog level is err; critical has no name here.
  if (lower == "error") return spdlog::level::err;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  // An empty target, or one holding '=', a bracket, a brace, a quote or a blank, makes the whole
  // filter invalid.
  return std::none_of(target.begin(), target.end(), [](char c) {
    return c == '=' || c == '[' || c == ']' || c == '{' || c == '}' || c == '"' || c == ' ' ||
           c == '\t';
  });
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t min = 0;
    // The lead byte sets the length and the smallest code point that length may carry, which
    // rejects over-long forms: C0 80 decodes to 0, below the two-byte minimum 0x80.
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      min = 0x10000;
    } else {
      return false;
    }
    // All continuation bytes must lie inside the text.
    if (i + extra >= text.size()) return false;
    // 0x3F >> extra keeps the lead byte's payload bits: 5 for a two-byte lead, 4 for three, 3 for
    // four.
    std::uint32_t code = c & (0x3F >> extra);
    for (std::size_t k = 1; k <= extra; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Surrogates and values above U+10FFFF are rejected even when well formed.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

std::string_view level_text(level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    // The four-letter names carry a leading space, so every level fills five columns.
    case spdlog::level::info: return " INFO";
    case spdlog::level::warn: return " WARN";
    // Every other level, err, critical and off alike, prints as ERROR.
    default: return "ERROR";
  }
}

}  // namespace

level_enum LogFilter::level_for(std::string_view target) const {
  const std::pair<std::string, level_enum>* best = nullptr;
  for (const auto& directive : directives) {
    // Matching is on plain characters, so "zorvik" also covers "zorvik.net" and "zorvikx".
    if (target.substr(0, directive.first.size()) != directive.first) continue;
    // With >=, a later directive of the same length replaces an earlier one, so a repeated target
    // takes its last level.
    if (!best || directive.first.size() >= best->first.size()) best = &directive;
  }
  if (best) return best->second;
  // With the default "info,zorvik=debug", target "zorvik" gets debug and any other target gets
  // info.
  return default_level.value_or(spdlog::level::off);
}

std::optional<LogFilter> parse_log_filter(std::string_view text) {
  LogFilter filter;
  bool any = false;
  while (true) {
    auto comma = text.find(',');
    // With no comma left, substr(0, npos) takes the rest of the text.
    std::string_view piece = trim(text.substr(0, comma));
    // Empty pieces, as in "info,,debug" or after a trailing comma, are skipped rather than
    // rejected.
    if (!piece.empty()) {
      any = true;
      auto equals = piece.find('=');
      if (equals == std::string_view::npos) {
        if (auto level = parse_level(piece)) {
          // A later bare level replaces an earlier one.
          filter.default_level = *level;
        } else if (valid_target(piece)) {
          filter.directives.emplace_back(std::string(piece), spdlog::level::trace);
        } else {
          return std::nullopt;
        }
      } else {
        std::string_view target = trim(piece.substr(0, equals));
        auto level = parse_level(trim(piece.substr(equals + 1)));
        if (!valid_target(target) || !level) return std::nullopt;
        filter.directives.emplace_back(std::string(target), *level);
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // Text of only commas and blanks is not a filter.
  if (!any) return std::nullopt;
  return filter;
}

LogFilter log_filter_from_env(const char* value) {
  // An invalid byte sequence anywhere makes the whole value fall back to the default.
  if (value && valid_utf8(value)) {
    if (auto filter = parse_log_filter(value)) return *filter;
  }
  // The built-in default always parses, so this optional always holds a value.
  return *parse_log_filter(kDefaultLogFilter);
}

fs::path xdg_log_folder(const char* xdg_data_home, const char* home) {
  fs::path data_home;
  // A relative XDG_DATA_HOME is ignored: "data" falls back to HOME/.local/share.
  if (xdg_data_home && *xdg_data_home && fs::path(xdg_data_home).is_absolute()) {
    data_home = xdg_data_home;
  } else if (home && *home) {
    data_home = fs::path(home) / ".local" / "share";
  } else {
    return "logs";
  }
  return data_home / "zorvik" / "logs";
}

fs::path mac_log_folder(const char* home) {
  if (!home || !*home) return "logs";
  return fs::path(home) / "Library" / "Application Support" / "com.Zorvik.Zorvik" / "logs";
}

fs::path log_folder_for(const char* xdg_data_home, const char* home) {
#if defined(__APPLE__)
  // The Mac keeps per-user application data in one place; XDG has no say there.
  (void)xdg_data_home;
  return mac_log_folder(home);
#else
  return xdg_log_folder(xdg_data_home, home);
#endif
}

fs::path default_log_folder() {
  const char* home = std::getenv("HOME");
  std::string from_passwd;
  if (!home || !*home) {
    // Without HOME the account database still knows the home folder.
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) {
      from_passwd = entry->pw_dir;
      home = from_passwd.c_str();
    }
  }
  return log_folder_for(std::getenv("XDG_DATA_HOME"), home);
}

void LogLineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  using namespace std::chrono;
  auto since_epoch = msg.time.time_since_epoch();
  auto seconds = duration_cast<std::chrono::seconds>(since_epoch);
  auto micros = duration_cast<microseconds>(since_epoch - seconds).count();
  // Before the epoch, duration_cast truncates toward zero and gives negative microseconds, so one
  // second is borrowed: -0.25 s becomes -1 s plus 750000 µs.
  if (micros < 0) {
    micros += 1000000;
    seconds -= std::chrono::seconds(1);
  }
  std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm parts{};
  gmtime_r(&whole, &parts);
  fmt::format_to(std::back_inserter(dest), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z ",
                 parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min,
                 parts.tm_sec, micros);
  // Only the level is coloured on the console.
  msg.color_range_start = dest.size();
  auto level = level_text(msg.level);
  dest.append(level.data(), level.data() + level.size());
  msg.color_range_end = dest.size();
  dest.push_back(' ');
  dest.append(msg.logger_name.data(), msg.logger_name.data() + msg.logger_name.size());
  dest.push_back(':');
  dest.push_back(' ');
  dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
  // Each line ends in a newline, because the file writer writes the text exactly as given.
  dest.push_back('\n');
}

std::unique_ptr<spdlog::formatter> LogLineFormatter::clone() const {
  // The formatter holds no state, so a clone is simply a new one.
  return std::make_unique<LogLineFormatter>();
}

namespace {

std::mutex install_mutex;
bool installed = false;
std::shared_ptr<NonBlockingFileSink> file_sink;  // the file writer, once installed

}  // namespace

LoggingSetup build_logging(const LoggingConfig& config) {
  LoggingSetup setup;
  // spdlog's console mutex is shared by its console sinks, so lines written to the same stream do
  // not interleave.
  auto console = std::make_shared<spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>>(
      config.console, config.colour ? spdlog::color_mode::always : spdlog::color_mode::never);
  console->set_formatter(std::make_unique<LogLineFormatter>());
  setup.sinks.push_back(console);

  // A log folder that cannot be used costs the files, not the console.
  std::error_code ec;
  // create_directories also succeeds when the folder already exists.
  fs::create_directories(config.folder, ec);
  if (ec) {
    setup.warning = fmt::format("warning: cannot create the log folder {} ({}); logging to the console only",
                                config.folder.string(), ec.message());
  } else if (auto file = DailyFile::open(config.folder, "zorvik", "log", kMaxLogFiles); !file) {
    setup.warning = fmt::format("warning: cannot write to the log folder {} ({}); logging to the console only",
                                config.folder.string(), file.error().message);
  } else {
    try {
      setup.file = std::make_shared<NonBlockingFileSink>(std::move(*file), kLogQueueLines);
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "fatal: cannot start the log writer thread: %s\n", e.what());
      // A writer thread that cannot start ends the process with status 1.
      std::exit(1);
    }
    setup.file->set_formatter(std::make_unique<LogLineFormatter>());
    setup.sinks.push_back(setup.file);
  }

  // The filter is built in every case, including console-only logging.
  setup.filter = log_filter_from_env(config.filter_text ? config.filter_text->c_str() : nullptr);
  return setup;
}

fs::path init_logging() {
  // The folder is found before the lock and returned on every call, so later calls still learn
  // where the logs go.
  fs::path folder = default_log_folder();
  std::lock_guard lock(install_mutex);
  if (installed) return folder;
  installed = true;

  LoggingConfig config;
  config.folder = folder;
  const char* no_color = std::getenv("NO_COLOR");
  // Any non-empty NO_COLOR turns colour off; an empty one leaves it on.
  config.colour = !(no_color && *no_color);
  if (const char* filter = std::getenv(kLogFilterEnv)) config.filter_text = filter;
  LoggingSetup setup = build_logging(config);
  if (setup.warning) {
    std::fprintf(stderr, "%s\n", setup.warning->c_str());
    std::fflush(stderr);
  }
  // The pointer stays null when there are no files, and flush_logging then does nothing.
  file_sink = setup.file;
  configure_log_targets(std::move(setup.sinks),
                        [filter = setup.filter](std::string_view target) { return filter.level_for(target); });
  return folder;
}

void flush_logging(std::chrono::milliseconds limit) {
  std::shared_ptr<NonBlockingFileSink> sink;
  {
    std::lock_guard lock(install_mutex);
    // The sink is copied under the lock and drained outside it, so a long drain does not block
    // init_logging.
    sink = file_sink;
  }
  if (sink) sink->drain(limit);
}

}  // namespace zorvik
