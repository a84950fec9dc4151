#pragma once
// The built program as a child process, with its output in files.
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace zorvik::test {

// The built program, run with its standard output and error in files.
class Child {
 public:
  // `env` is added to (and overrides) this process's environment; a value
  // of std::nullopt removes the variable.
  // With `closed_streams` the child starts with standard input, output and
  // error closed. `binary` replaces the built program (a copy of it, say).
  Child(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env,
        const fs::path& output_dir, bool closed_streams = false, const fs::path& binary = ZORVIK_BINARY)
      : out_path_(output_dir / ("stdout." + std::to_string(counter()) + ".txt")),
        err_path_(output_dir / ("stderr." + std::to_string(counter()) + ".txt")) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // Never multicast on the machine's interfaces from a test.
    merged["ZORVIK_DNSSD"] = "off";
    for (auto& [key, value] : env) {
      if (value) merged[key] = *value; else merged.erase(key);
    }
    std::vector<std::string> env_text;
    for (auto& [key, value] : merged) env_text.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    args.insert(args.begin(), binary.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (closed_streams) {
      for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addclose(&actions, fd);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    // The child gets the default SIGINT action even if a test runner ignores it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }

  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string out() const { return read_file(out_path_); }
  std::string err() const { return read_file(err_path_); }

  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit = 30s) const {
    return wait_until([&] { return out().find(text) != std::string::npos; }, limit);
  }

  // The exit status, or nothing when the child has not exited within `limit`
  // (or ended by a signal: then -signal).
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 30s) {
    if (status_) return status_;
    wait_until([&] {
      int status = 0;
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        return true;
      }
      return false;
    }, limit);
    return status_;
  }

  void signal(int number) const { ::kill(pid_, number); }

 private:
  static int counter() {
    static int next = 0;
    return next++;
  }

  fs::path out_path_;
  fs::path err_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// What became of stopping a server with the shutdown client.
struct ShutdownOutcome {
  std::optional<int> client_status;
  std::string client_out;
  std::string client_err;
  std::optional<int> server_status;
  // The server took the request and stopped in order, but its answer came
  // after the client's 500 ms read limit: a stalled, loaded machine.
  bool answer_late = false;
};

// Stops the server on `port` with `zorvik --shutdown` (run with `env` in
// `dir`) and waits for both to end. `server_log` gives the server's log
// lines, where it notes the request it took.
inline ShutdownOutcome stop_with_shutdown_client(Child& server, std::uint16_t port,
                                                 std::map<std::string, std::optional<std::string>> env,
                                                 const fs::path& dir,
                                                 const std::function<std::string()>& server_log) {
  ShutdownOutcome outcome;
  Child client({"--shutdown", "--port", std::to_string(port)}, std::move(env), dir);
  outcome.client_status = client.wait_exit(30s);
  outcome.client_out = client.out();
  outcome.client_err = client.err();
  outcome.server_status = server.wait_exit(30s);
  const std::string failure = "[-] Could not connect to Zorvik server on port " + std::to_string(port) +
                              " (no active instance found).\n";
  outcome.answer_late = outcome.client_status == 1 && outcome.client_err == failure && outcome.server_status == 0 &&
                        server_log().find("Shutdown requested via API in headless mode. Exiting.") != std::string::npos;
  return outcome;
}

// The shutdown client reported success, or, where that is not what a test
// is about, took so long to be answered on a loaded machine that it gave up
// while the server stopped in order all the same.
inline ::testing::AssertionResult stopped(const ShutdownOutcome& outcome, std::uint16_t port,
                                          bool accept_late_answer) {
  const std::string success =
      "[+] Successfully sent shutdown command to Zorvik server on port " + std::to_string(port) + ".\n";
  if (outcome.server_status != 0) {
    return ::testing::AssertionFailure() << "the server did not end with status 0 (client: " << outcome.client_err
                                         << ")";
  }
  if (outcome.client_status == 0 && outcome.client_out == success && outcome.client_err.empty()) {
    return ::testing::AssertionSuccess();
  }
  if (accept_late_answer && outcome.answer_late) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "shutdown client status "
                                       << (outcome.client_status ? std::to_string(*outcome.client_status) : "none")
                                       << ", out \"" << outcome.client_out << "\", err \"" << outcome.client_err
                                       << "\"";
}

}  // namespace zorvik::test
