/*
 * Hands out one named spdlog logger per target, created on first request and then cached. All
 * loggers share one sink list, which is stderr by default. Each gets its level from a rule that
 * returns info until configure_log_targets replaces it.
 */
#include "zorvik/core/log.hpp"

#include <map>
#include <mutex>
#include <string>

#include <spdlog/sinks/stdout_sinks.h>

namespace zorvik {

namespace {

struct LogTargets {
  std::mutex mutex;
  std::vector<spdlog::sink_ptr> sinks{std::make_shared<spdlog::sinks::stderr_sink_mt>()};
  LogLevelRule level_for = [](std::string_view) { return spdlog::level::info; };
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

LogTargets& targets() {
  static LogTargets* instance = new LogTargets();  // never destroyed: logging may run during exit
  return *instance;
}

}  // namespace

std::shared_ptr<spdlog::logger> log_target(std::string_view target) {
  auto& t = targets();
  std::lock_guard lock(t.mutex);
  auto it = t.loggers.find(target);
  if (it != t.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), t.sinks.begin(), t.sinks.end());
  logger->set_level(t.level_for(target));
  t.loggers.emplace(std::string(target), logger);
  return logger;
}

void configure_log_targets(std::vector<spdlog::sink_ptr> sinks, LogLevelRule level_for) {
  auto& t = targets();
  std::lock_guard lock(t.mutex);
  t.sinks = std::move(sinks);
  t.level_for = std::move(level_for);
  for (auto& [name, logger] : t.loggers) {
    // Loggers handed out earlier are updated in place, so callers that hold them see the new sinks
    // and levels without asking again.
    logger->sinks() = t.sinks;
    logger->set_level(t.level_for(name));
  }
}

}  // namespace zorvik
