#pragma once
// Loggers by target (the emitting module's path, such as "zorvik" or
// "zorvik_server::server"). Logging set-up installs the sinks and the level
// rule; until then targets write to standard error at info level.
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

namespace zorvik {

std::shared_ptr<spdlog::logger> log_target(std::string_view target);

using LogLevelRule = std::function<spdlog::level::level_enum(std::string_view target)>;

// Every target, existing and future, writes to these sinks with the level the rule gives it.
void configure_log_targets(std::vector<spdlog::sink_ptr> sinks, LogLevelRule level_for);

}  // namespace zorvik
