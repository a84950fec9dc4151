/*
 * Tests the launch-at-login agent: the exact property list text and how it escapes the program
 * path, where the agent file goes, and how the running program's path is found. It also tests how
 * switching the option on and off acts on files in a temporary home. switch_launch_at_login
 * returns what is on disk afterwards rather than what was asked, and launch_agent_exists follows
 * symbolic links. TempHome makes a fresh directory for each test with mkdtemp and removes it
 * afterwards.
 */
#include <sys/stat.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <libproc.h>
#endif

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "zorvik/gui/launch_agent.hpp"

namespace zorvik {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing X characters in place, which is why the pattern is a mutable
    // std::string.
    std::string pattern = (fs::temp_directory_path() / "zorvik-gui-test-XXXXXX").string();
    home_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(home_); }
  // The folder the agent file lives in under the test home; each test creates it or leaves it out
  // to pick its case.
  fs::path agents() const { return home_ / "Library" / "LaunchAgents"; }
  fs::path agent() const { return agents() / "com.zorvik.server.plist"; }
  fs::path home_;
};

TEST(LaunchAgentPlist, IsTheExactPropertyList) {
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "<key>Label</key>\n"
      "<string>com.zorvik.server</string>\n"
      "<key>ProgramArguments</key>\n"
      "<array>\n"
      "<string>/Applications/Tablet.app/Contents/MacOS/tablet</string>\n"
      "</array>\n"
      "<key>RunAtLoad</key>\n"
      "<true/>\n"
      "</dict>\n"
      "</plist>";
  EXPECT_EQ(launch_agent_plist("/Applications/Tablet.app/Contents/MacOS/tablet"), expected);
}

TEST(LaunchAgentPlist, EscapesThePathAsCharacterData) {
  struct Case {
    std::string path;
    std::string line;
  };
  // An ampersand and angle brackets become entities, while quotes, apostrophes and valid UTF-8
  // pass unchanged. Each invalid byte, a lone 0xFF and a lead byte with nothing after it, becomes
  // one UTF-8 replacement character.
  const Case cases[] = {
      {"/Apps/Pen & Ink/zorvik", "<string>/Apps/Pen &amp; Ink/zorvik</string>"},
      {"/Apps/<new>/zorvik", "<string>/Apps/&lt;new&gt;/zorvik</string>"},
      {"/Apps/caf\xC3\xA9/\"q\"'", "<string>/Apps/caf\xC3\xA9/\"q\"'</string>"},
      {"/Apps/bad\xFF\xC3/z", "<string>/Apps/bad\xEF\xBF\xBD\xEF\xBF\xBD/z</string>"},
  };
  for (const Case& c : cases) {
    const std::string text = launch_agent_plist(c.path);
    std::istringstream lines(text);
    std::string line;
    // The path sits on the ninth line of the list, as in the exact text above, so after nine reads
    // line holds it.
    for (int i = 0; i < 9; ++i) std::getline(lines, line);
    EXPECT_EQ(line, c.line);
  }
}

TEST(LaunchAgentPath, ComesFromHomeOrTheUserDatabaseNeverTheSystemFolder) {
  const std::optional<std::string> db = "/home/artist";
  // HOME is used when it is set, non-empty and valid UTF-8. Otherwise the user-database home is
  // used, and with neither there is no path.
  EXPECT_EQ(launch_agent_path_for("/Users/artist", db), fs::path("/Users/artist/Library/LaunchAgents/com.zorvik.server.plist"));
  EXPECT_EQ(launch_agent_path_for(nullptr, db), fs::path("/home/artist/Library/LaunchAgents/com.zorvik.server.plist"));
  EXPECT_EQ(launch_agent_path_for("", db), fs::path("/home/artist/Library/LaunchAgents/com.zorvik.server.plist"));
  EXPECT_EQ(launch_agent_path_for("/Users/a\xFF", db), fs::path("/home/artist/Library/LaunchAgents/com.zorvik.server.plist"));
  EXPECT_EQ(launch_agent_path_for(nullptr, std::nullopt), std::nullopt);
  EXPECT_EQ(launch_agent_path_for(nullptr, std::string()), std::nullopt);
}

TEST(LaunchAgentPath, UsesTheUserDatabaseWhenHomeIsUnset) {
  const char* old = std::getenv("HOME");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  unsetenv("HOME");
  // launch_agent_path reads HOME itself, so HOME is unset only around the call and put back before
  // any assertion can return early.
  std::optional<fs::path> path = launch_agent_path();
  if (saved) setenv("HOME", saved->c_str(), 1);
  ASSERT_TRUE(path);
  // The result differs from the bare relative part, so some home really was put in front of it.
  EXPECT_NE(path->string(), std::string(kLaunchAgentRelativePath));
  EXPECT_TRUE(path->string().ends_with(kLaunchAgentRelativePath));
}

TEST(ExecutablePath, IsTheRunningProgramAsTheSystemReportsIt) {
  Result<std::string> path = running_executable_path();
  ASSERT_TRUE(path);
#if defined(__APPLE__)
  // The kernel's own record of the process's file; the path given at launch
  // may name it differently.
  char kernel_path[PROC_PIDPATHINFO_MAXSIZE];
  // proc_pidpath returns the length of the path it wrote, or 0 or less on failure.
  ASSERT_GT(::proc_pidpath(::getpid(), kernel_path, sizeof kernel_path), 0);
  // equivalent compares the files themselves, not how their paths are spelled.
  EXPECT_TRUE(fs::equivalent(*path, kernel_path)) << *path;
#else
  // Elsewhere the expected path is the target of /proc/self/exe.
  EXPECT_EQ(*path, fs::read_symlink("/proc/self/exe").string());
#endif
}

TEST_F(TempHome, TickClearTickLeavesTheFirstWritesContent) {
  fs::create_directories(agents());
  // A foreign file already in the agent's place is written over, so the first tick writes this
  // program's list.
  std::ofstream(agent()) << "someone else's agent";
  ASSERT_TRUE(switch_launch_at_login(true, agent()));
  const std::string first = read(agent());
  EXPECT_EQ(first, launch_agent_plist(*running_executable_path()));
  // Clearing deletes the file and returns false, the box's new state.
  EXPECT_FALSE(switch_launch_at_login(false, agent()));
  EXPECT_FALSE(fs::exists(agent()));
  // A second tick writes the same bytes as the first.
  EXPECT_TRUE(switch_launch_at_login(true, agent()));
  EXPECT_EQ(read(agent()), first);
  EXPECT_TRUE(launch_agent_exists(agent()));
}

TEST_F(TempHome, ClearingWithoutAFileIsNoError) {
  fs::create_directories(agents());
  EXPECT_FALSE(switch_launch_at_login(false, agent()));
}

TEST_F(TempHome, AMissingFolderLeavesTheBoxClearedAndCreatesNothing) {
  // Without the LaunchAgents folder the tick fails and reports false, and no folder is created.
  EXPECT_FALSE(switch_launch_at_login(true, agent()));
  EXPECT_FALSE(fs::exists(home_ / "Library"));
}

TEST_F(TempHome, AnAgentThatCannotBeReplacedOrDeletedKeepsTheBoxTicked) {
  // A folder in the agent's place: neither written over nor unlinked, even by root.
  fs::create_directories(agent());
  // A directory in the agent's place counts as present, so both calls return true.
  EXPECT_TRUE(switch_launch_at_login(true, agent()));
  EXPECT_TRUE(fs::is_directory(agent()));
  EXPECT_TRUE(switch_launch_at_login(false, agent())) << "the box shows what is there, not what was asked";
}

TEST_F(TempHome, ASymbolicLinkToAFileCountsAsTheAgent) {
  fs::create_directories(agents());
  std::ofstream(home_ / "elsewhere") << "x";
  fs::create_symlink(home_ / "elsewhere", agent());
  EXPECT_TRUE(launch_agent_exists(agent()));
  // Removing the target leaves the link dangling.
  fs::remove(home_ / "elsewhere");
  EXPECT_FALSE(launch_agent_exists(agent())) << "a dangling link is no agent";
}

}  // namespace
}  // namespace zorvik
