// Advertising through the system tool, with a stand-in tool at a path the
// test controls. Nothing here multicasts: the built-in responder is tested in
// a network namespace of its own (mdns_responder_test.cpp).
#include "zorvik/core/service_advertiser.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/log_lines.hpp"

namespace zorvik {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool wait_for_file(const fs::path& path, std::chrono::milliseconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Waits until the child has exited, leaving it to be reaped by its owner.
bool wait_until_exited(pid_t pid, std::chrono::milliseconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      return true;
    }
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// A stand-in for dns-sd: records its arguments, descriptors and output
// streams beside itself, then stays up like the real tool.
class StandInTool : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zorvik-dnssd-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    tool_ = dir_ / "dns-sd";
    std::ofstream(tool_) << "#!/bin/sh\n"
                            "dir=$(dirname \"$0\")\n"
                            "if [ -d /proc/$$/fd ]; then\n"
                            "  ls /proc/$$/fd > \"$dir/fds\"\n"
                            "  out=$(readlink /proc/$$/fd/1); err=$(readlink /proc/$$/fd/2)\n"
                            "else\n"
                            // No /proc (macOS): ls inherits the shell's descriptors and
                            // lists them in /dev/fd; the streams are compared with /dev/null.
                            "  ls /dev/fd > \"$dir/fds\"\n"
                            "  out=other; err=other\n"
                            "  [ /dev/fd/1 -ef /dev/null ] && out=/dev/null\n"
                            "  [ /dev/fd/2 -ef /dev/null ] && err=/dev/null\n"
                            "fi\n"
                            "printf '%s\\n%s\\n' \"$out\" \"$err\" > \"$dir/streams\"\n"
                            "printf '%s\\n' \"$@\" > \"$dir/args.part\" && mv \"$dir/args.part\" \"$dir/args\"\n"
                            "exec sleep 60\n";
    fs::permissions(tool_, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir_); }

  AdvertiseOptions options(std::string instance = "Office-MacBook-Pro") const {
    return {.tool_path = tool_.string(), .instance_name = std::move(instance)};
  }

  fs::path dir_;
  fs::path tool_;
};

TEST_F(StandInTool, ReceivesTheRegistrationAsArgumentsAndIsGoneAfterStop) {
  test::LogLines logs;
  ServiceAdvertiser advertiser = advertise_service(8765, options());
  ASSERT_TRUE(advertiser.child.has_value());
  EXPECT_EQ(advertiser.responder, nullptr);
  EXPECT_EQ(advertiser.instance_name, "Office-MacBook-Pro");
  EXPECT_EQ(advertiser.service_type, "_zorvik._tcp.local.");
  EXPECT_EQ(advertiser.port, 8765);
  ASSERT_TRUE(wait_for_file(dir_ / "args"));
  EXPECT_EQ(lines_of(read_file(dir_ / "args")),
            (std::vector<std::string>{"-R", "Office-MacBook-Pro", "_zorvik._tcp", "local", "8765"}));
  EXPECT_EQ(lines_of(read_file(dir_ / "streams")), (std::vector<std::string>{"/dev/null", "/dev/null"}));
  EXPECT_EQ(logs.all(),
            "info zorvik_core::mdns: Native macOS Bonjour service registered via dns-sd for Office-MacBook-Pro on "
            "port 8765\n");

  const pid_t pid = *advertiser.child;
  EXPECT_TRUE(process_exists(pid));
  stop_advertising(advertiser);
  EXPECT_FALSE(advertiser.child.has_value());
  EXPECT_FALSE(process_exists(pid));  // killed and reaped: not even a zombie is left
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  stop_advertising(advertiser);  // the second call has nothing to do
  EXPECT_FALSE(advertiser.child.has_value());
  EXPECT_EQ(advertiser.responder, nullptr);
  EXPECT_TRUE(wait_for_goodbyes(0ms));  // without a responder the end of the process waits for nothing
}

TEST_F(StandInTool, InstanceNameIsOneArgumentNeverCommandText) {
  const std::string hostile = "x'; touch pwned; $(touch pwned2) `touch pwned3` \"q\" *";
  ServiceAdvertiser advertiser = advertise_service(80, options(hostile));
  ASSERT_TRUE(advertiser.child.has_value());
  ASSERT_TRUE(wait_for_file(dir_ / "args"));
  EXPECT_EQ(lines_of(read_file(dir_ / "args")),
            (std::vector<std::string>{"-R", hostile, "_zorvik._tcp", "local", "80"}));
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
  EXPECT_FALSE(fs::exists("pwned2"));
  EXPECT_FALSE(fs::exists("pwned3"));
}

TEST_F(StandInTool, GetsNoneOfTheProgramsOtherDescriptors) {
  // Like the listening socket: open in the program, not marked close-on-exec.
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  constexpr int kInheritable = 47;
  ASSERT_EQ(::dup2(pipe_ends[0], kInheritable), kInheritable);
  ServiceAdvertiser advertiser = advertise_service(8765, options());
  ASSERT_TRUE(wait_for_file(dir_ / "args"));
  const auto fds = lines_of(read_file(dir_ / "fds"));
  EXPECT_EQ(std::find(fds.begin(), fds.end(), std::to_string(kInheritable)), fds.end());
  EXPECT_NE(std::find(fds.begin(), fds.end(), "0"), fds.end());
  ::close(kInheritable);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

TEST_F(StandInTool, DiscardingTheAdvertiserStopsIt) {
  pid_t pid = -1;
  {
    ServiceAdvertiser advertiser = advertise_service(8765, options());
    ASSERT_TRUE(advertiser.child.has_value());
    pid = *advertiser.child;
    ServiceAdvertiser moved = std::move(advertiser);
    EXPECT_FALSE(advertiser.child.has_value());
    EXPECT_TRUE(process_exists(pid));
  }
  EXPECT_FALSE(process_exists(pid));
}

TEST_F(StandInTool, ToolThatExitsAtOnceIsStillReaped) {
  std::ofstream(tool_) << "#!/bin/sh\nexit 3\n";
  ServiceAdvertiser advertiser = advertise_service(8765, options());
  ASSERT_TRUE(advertiser.child.has_value());  // starting is all that is checked
  const pid_t pid = *advertiser.child;
  // The tool has exited (and waits to be reaped) before it is stopped.
  ASSERT_TRUE(wait_until_exited(pid));
  stop_advertising(advertiser);
  EXPECT_FALSE(process_exists(pid));
}

TEST(DnsSdSwitch, OffOnlyForTheWordOff) {
  const char* before = std::getenv("ZORVIK_DNSSD");
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::unsetenv("ZORVIK_DNSSD");
  EXPECT_TRUE(dns_sd_enabled_by_environment());
  ::setenv("ZORVIK_DNSSD", "off", 1);
  EXPECT_FALSE(dns_sd_enabled_by_environment());
  ::setenv("ZORVIK_DNSSD", "on", 1);
  EXPECT_TRUE(dns_sd_enabled_by_environment());
  if (saved) ::setenv("ZORVIK_DNSSD", saved->c_str(), 1); else ::unsetenv("ZORVIK_DNSSD");
}

}  // namespace
}  // namespace zorvik
