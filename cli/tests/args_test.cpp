/*
 * Tests parse_args through a helper that builds a command line from words. The cases cover
 * defaults, options in any order, decimal ports, usage errors that exit 2 with the bad value and
 * the usage text on stderr, and help and version output that exits 0 on stdout.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zorvik/cli/args.hpp"

namespace zorvik {
namespace {

// argv[0] is the program name, as on a real command line; the pointers point into words, which
// outlives the parse_args call.
ArgsOutcome parse(std::vector<std::string> words) {
  std::vector<const char*> argv{"zorvik"};
  for (const auto& w : words) argv.push_back(w.c_str());
  return parse_args(static_cast<int>(argv.size()), argv.data());
}

TEST(Args, DefaultsWithoutArguments) {
  auto outcome = parse({});
  ASSERT_TRUE(outcome.args);
  EXPECT_EQ(outcome.args->port, 8765);
  EXPECT_FALSE(outcome.args->headless);
  EXPECT_FALSE(outcome.args->mock);
  EXPECT_FALSE(outcome.args->shutdown);
}

TEST(Args, OptionsInAnyOrder) {
  auto outcome = parse({"--mock", "--port", "9000", "--headless"});
  ASSERT_TRUE(outcome.args);
  EXPECT_EQ(outcome.args->port, 9000);
  EXPECT_TRUE(outcome.args->headless);
  EXPECT_TRUE(outcome.args->mock);
  EXPECT_FALSE(outcome.args->shutdown);

  // Port 0 is accepted: at startup the system then picks the port, and the log reports the real
  // one.
  outcome = parse({"--shutdown", "-p", "0"});
  ASSERT_TRUE(outcome.args);
  EXPECT_EQ(outcome.args->port, 0);
  EXPECT_TRUE(outcome.args->shutdown);
}

// "010" gives 10, so a leading zero is still read as decimal and never as octal.
TEST(Args, PortIsDecimal) {
  for (auto [text, port] : std::vector<std::pair<std::string, int>>{
           {"65535", 65535}, {"010", 10}, {"0", 0}, {"--port=8080", 8080}}) {
    // A case that starts with "--" is passed as one word (the --port=8080 form); any other case is
    // passed as the value after "--port".
    auto outcome = text.rfind("--", 0) == 0 ? parse({text}) : parse({"--port", text});
    ASSERT_TRUE(outcome.args) << text << ": " << outcome.err;
    EXPECT_EQ(outcome.args->port, port) << text;
  }
}

struct UsageErrorCase {
  std::vector<std::string> words;
  std::string named;  // text the error message must contain
};

TEST(Args, UsageErrorsExitTwoAndNameTheValue) {
  // The cases cover out-of-range, negative, hexadecimal and fractional ports, an unknown flag, a
  // missing value, a stray positional word, and a value given to a flag that takes none.
  const std::vector<UsageErrorCase> cases{
      {{"--port", "65536"}, "65536"}, {{"--port", "-1"}, "-1"},     {{"--port", "abc"}, "abc"},
      {{"-p", "0x10"}, "0x10"},       {{"--port", "1.5"}, "1.5"},   {{"--verbose"}, "--verbose"},
      {{"--port"}, "--port"},         {{"extra"}, "extra"},
      {{"--headless=false"}, "headless"}, {{"--mock=0"}, "mock"},
  };
  for (const auto& c : cases) {
    auto outcome = parse(c.words);
    EXPECT_FALSE(outcome.args) << c.named;
    EXPECT_EQ(outcome.exit_code, 2) << c.named;
    EXPECT_NE(outcome.err.find(c.named), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("Usage:"), std::string::npos) << outcome.err;
    EXPECT_TRUE(outcome.out.empty());
  }
}

// -h gives the short help without its examples; --help gives the long help with the examples,
// --shutdown and the default port 8765.
TEST(Args, HelpAndVersionExitZero) {
  auto short_help = parse({"-h"});
  EXPECT_FALSE(short_help.args);
  EXPECT_EQ(short_help.exit_code, 0);
  EXPECT_NE(short_help.out.find("Turn your iPad into a precision digitizer tablet"), std::string::npos);
  EXPECT_EQ(short_help.out.find("Examples:"), std::string::npos);

  auto long_help = parse({"--help"});
  EXPECT_EQ(long_help.exit_code, 0);
  EXPECT_NE(long_help.out.find("Turn your iPad into a precision digitizer tablet."), std::string::npos);
  EXPECT_NE(long_help.out.find("--port 9000 --headless --mock"), std::string::npos);
  EXPECT_NE(long_help.out.find("--shutdown"), std::string::npos);
  EXPECT_NE(long_help.out.find("8765"), std::string::npos);

  for (const char* flag : {"-V", "--version"}) {
    auto version = parse({flag});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, "Zorvik 0.7.1\n");
  }
}

}  // namespace
}  // namespace zorvik
