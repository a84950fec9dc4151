/*
 * Builds, writes and removes a per-user macOS launch agent property list that starts the running
 * executable at login. The path is the home directory plus a fixed relative part; the home comes
 * from HOME when that is non-empty, valid UTF-8, and otherwise from the password database. The
 * plist text puts the executable path in as escaped XML character data. switch_launch_at_login
 * runs the write or the delete, logs any failure, and reports whether the file exists afterwards.
 */
#include "zorvik/gui/launch_agent.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include "zorvik/core/executable_path.hpp"
#include "zorvik/core/log.hpp"

namespace zorvik {

namespace fs = std::filesystem;

namespace {

// Length of the valid UTF-8 sequence at text[at], or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
  // The cast to unsigned char keeps the range comparisons correct where char is signed.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 are left out as leads, since they could only start overlong two-byte forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // These narrowed second-byte ranges reject overlong forms (E0, F0), encoded surrogates (ED)
    // and code points above U+10FFFF (F4). For example, ED A0 80 fails because A0 exceeds 9F.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text counts as invalid.
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    unsigned char next = byte(at + i);
    unsigned char min = i == 1 ? low : 0x80;
    unsigned char max = i == 1 ? high : 0xBF;
    if (next < min || next > max) return 0;
  }
  return length;
}

bool is_valid_utf8(std::string_view text) {
  // An empty string is valid.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = utf8_sequence_length(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

// Invalid bytes become U+FFFD; & < > become entities.
std::string xml_character_data(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = utf8_sequence_length(text, at);
    // Each bad byte is replaced on its own and the scan moves on by one byte, so a lone C3 yields
    // exactly one replacement character.
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++at;
      continue;
    }
    if (length == 1) {
      // Quotes stay as they are; the text is only ever placed in element content.
      switch (text[at]) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += text[at];
      }
    } else {
      out.append(text.substr(at, length));
    }
    at += length;
  }
  return out;
}

std::optional<std::string> user_database_home() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // Any lookup error, a missing entry or a null directory gives no home. An empty directory is
  // returned as it is and rejected by the caller.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

}  // namespace

std::optional<fs::path> launch_agent_path_for(const char* home_env, const std::optional<std::string>& user_db_home) {
  std::string home;
  if (home_env && *home_env && is_valid_utf8(home_env)) {
    home = home_env;
  } else if (user_db_home && !user_db_home->empty()) {
    home = *user_db_home;
  } else {
    return std::nullopt;
  }
  // Joined by plain string concatenation, so no separator is inserted between the home and the
  // relative part.
  return fs::path(home + std::string(kLaunchAgentRelativePath));
}

std::optional<fs::path> launch_agent_path() {
  const char* home = std::getenv("HOME");
  // The password database is consulted only when HOME is unusable.
  if (home && *home && is_valid_utf8(home)) return launch_agent_path_for(home, std::nullopt);
  return launch_agent_path_for(nullptr, user_database_home());
}

std::string launch_agent_plist(std::string_view executable_path) {
  std::string text;
  text += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  text += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  text += "<plist version=\"1.0\">\n";
  text += "<dict>\n";
  text += "<key>Label</key>\n";
  text += "<string>com.zorvik.server</string>\n";
  text += "<key>ProgramArguments</key>\n";
  text += "<array>\n";
  text += "<string>" + xml_character_data(executable_path) + "</string>\n";
  text += "</array>\n";
  text += "<key>RunAtLoad</key>\n";
  text += "<true/>\n";
  text += "</dict>\n";
  text += "</plist>";
  return text;
}

Result<std::string> running_executable_path() {
  std::uint32_t size = 0;
  platform::get_executable_path(nullptr, &size);
  // The first call, with no buffer, only asks for the size. A size of 0 is treated as no path.
  if (size == 0) return Error{"the executable path is not available"};
  std::vector<char> buffer(size);
  if (platform::get_executable_path(buffer.data(), &size) != 0) {
    return Error{"the executable path could not be read"};
  }
  return std::string(buffer.data(), buffer.size() - 1);
}

bool launch_agent_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

Result<std::monostate> write_launch_agent(const fs::path& path, std::string_view executable_path) {
  const std::string text = launch_agent_plist(executable_path);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return Error{"cannot open " + path.string() + ": " + std::strerror(errno)};
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // Saved at once because fclose may overwrite errno. The message then uses the write's error if
  // the write failed, and the close's error otherwise.
  const int write_error = errno;
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    return Error{"cannot write " + path.string() + ": " + std::strerror(written ? errno : write_error)};
  }
  return std::monostate{};
}

Result<std::monostate> remove_launch_agent(const fs::path& path) {
  // A missing file fails here too; switch_launch_at_login tolerates that case.
  if (::unlink(path.c_str()) != 0) return Error{"cannot delete " + path.string() + ": " + std::strerror(errno)};
  return std::monostate{};
}

bool switch_launch_at_login(bool on, const fs::path& path) {
  auto log = log_target("zorvik_gui::app");
  if (on) {
    Result<std::string> executable = running_executable_path();
    if (!executable) {
      log->error("Launch at login not enabled: {}", executable.error().message);
    } else if (auto written = write_launch_agent(path, *executable); !written) {
      log->error("Launch at login not enabled: {}", written.error().message);
    }
  } else if (auto removed = remove_launch_agent(path); !removed && launch_agent_exists(path)) {
    // Nothing to delete is no failure; a file that stays is.
    log->error("Launch at login not disabled: {}", removed.error().message);
  }
  // Returns whether the file actually exists afterwards, not whether the requested change
  // succeeded.
  return launch_agent_exists(path);
}

}  // namespace zorvik
