/*
 * Starts the server binary as a child with a private HOME and DNS-SD turned off, with its stdout
 * and stderr both written to one log file. It then polls the server over HTTP until it answers,
 * and stops it with SIGINT or, failing that, SIGKILL. The start time taken just before spawning is
 * shared with wait_until_answering, which measures from it and clears the pid when it sees the
 * child exit, so stop and the destructor signal only a child not yet reaped. Separate helpers read
 * any process's CPU time and resident size from /proc.
 */
#include "server_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "loopback.hpp"

extern char** environ;

namespace zorvik::bench {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string, which both /proc readers below turn into an
// empty result.
std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits for the child at most `limit`; true when it has ended.
bool reap(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    // ECHILD means the pid is no longer a child to wait for, as when it was already reaped, so it
    // counts as ended.
    if (done == pid || (done < 0 && errno == ECHILD)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace

std::optional<double> process_cpu_seconds(pid_t pid) {
  const std::string stat = read_text_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name may hold spaces: fields are counted after its closing parenthesis.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  // Counting starts at 3 because the state field right after the parenthesis is field 3. utime and
  // stime are fields 14 and 15, in clock ticks: 250 and 50 ticks at 100 ticks per second give 3.0
  // seconds.
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) {
      stime = std::stoull(field);
      return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
  }
  return std::nullopt;
}

std::optional<double> process_rss_kib(pid_t pid) {
  std::istringstream status(read_text_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    // The value after the label is in kB; stod skips the leading spaces and stops at the unit.
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6));
  }
  return std::nullopt;
}

ServerProcess::ServerProcess(const std::filesystem::path& binary, std::uint16_t port,
                             const std::filesystem::path& home)
    : port_(port), log_path_(home / "server.log") {
  std::filesystem::create_directories(home);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("HOME=") || entry.starts_with("XDG_DATA_HOME=") || entry.starts_with("ZORVIK_DNSSD=")) {
      continue;
    }
    // Inherited variables are kept except the three that are replaced below, so that each of those
    // appears only once.
    env_text.emplace_back(entry);
  }
  env_text.push_back("HOME=" + home.string());
  // Never advertise on the machine's real interfaces from a measurement.
  env_text.push_back("ZORVIK_DNSSD=off");
  std::vector<char*> env;
  // env and args point into the strings of env_text and args_text, which must stay alive through
  // the posix_spawn call.
  for (auto& entry : env_text) env.push_back(entry.data());
  env.push_back(nullptr);

  std::vector<std::string> args_text{binary.string(), "--headless", "--mock", "-p", std::to_string(port)};
  std::vector<char*> args;
  for (auto& arg : args_text) args.push_back(arg.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Descriptor 1 is opened on the log first and then duplicated onto 2, so stderr lands in the
  // same file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Taken before spawning so that the startup time includes launching the process.
  started_ = Clock::now();
  const int failed = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + binary.string() + ": " + std::strerror(failed));
  }
}

ServerProcess::~ServerProcess() { stop(); }

std::optional<double> ServerProcess::wait_until_answering(std::chrono::milliseconds limit) {
  // The deadline counts from the start of the process, not from this call, so a late call gets
  // less time.
  const auto deadline = started_ + limit;
  while (Clock::now() < deadline) {
    if (const auto answer = http_get(port_, "/api/discovery", 1000ms); answer && answer->starts_with("HTTP/1.1 200")) {
      return std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
    }
    int status = 0;
    // An exited child is reaped here, so pid_ is cleared and stop has nothing left to signal.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return std::nullopt;
    }
    std::this_thread::sleep_for(200us);
  }
  return std::nullopt;
}

void ServerProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGINT);
  if (!reap(pid_, 5000ms)) {
    ::kill(pid_, SIGKILL);
    reap(pid_, 5000ms);
  }
  pid_ = -1;
}

std::string ServerProcess::log() const { return read_text_file(log_path_); }

}  // namespace zorvik::bench
