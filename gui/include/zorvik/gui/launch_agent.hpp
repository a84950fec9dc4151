#pragma once
// Launch at login: a per-user launch agent that tells launchd to start this
// program's executable when the user logs in. The file is the only record
// of the setting.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zorvik/core/result.hpp"

namespace zorvik {

inline constexpr std::string_view kLaunchAgentRelativePath = "/Library/LaunchAgents/com.zorvik.server.plist";

// The agent's path under the home folder: HOME when it is set, non-empty
// and valid UTF-8, else the user database's home folder; nothing when there
// is neither, so that nothing is ever written to the system-wide folder.
std::optional<std::filesystem::path> launch_agent_path_for(const char* home_env,
                                                           const std::optional<std::string>& user_db_home);
std::optional<std::filesystem::path> launch_agent_path();

// The property list's exact text for an executable path (escaped as XML
// character data; invalid UTF-8 replaced by U+FFFD).
std::string launch_agent_plist(std::string_view executable_path);

// The running program's executable path as the platform reports it, unresolved.
Result<std::string> running_executable_path();

// Any kind of file, symbolic links followed; an error counts as absence.
bool launch_agent_exists(const std::filesystem::path& path);

// Writes (replacing any content) or deletes the agent. The LaunchAgents
// folder is not created.
Result<std::monostate> write_launch_agent(const std::filesystem::path& path, std::string_view executable_path);
Result<std::monostate> remove_launch_agent(const std::filesystem::path& path);

// The checkbox's action: writes or deletes the agent, logs a failure, and
// returns what the file now says (whether it exists).
bool switch_launch_at_login(bool on, const std::filesystem::path& path);

}  // namespace zorvik
