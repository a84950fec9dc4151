#pragma once
// The command line: read once at start-up into Args; the rest of start-up
// reads only the record.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace zorvik {

struct Args {
  std::uint16_t port = 8765;
  bool headless = false;
  bool mock = false;
  bool shutdown = false;
};

// The command description; parsing writes into `args`, which must outlive it.
std::unique_ptr<CLI::App> args_command(Args& args);

// The outcome of parsing: the arguments, or the exit status and the text
// the parser produced (help and version on standard output, errors on
// standard error).
struct ArgsOutcome {
  std::optional<Args> args;
  int exit_code = 0;
  std::string out;
  std::string err;
};

// argv includes the program name.
ArgsOutcome parse_args(int argc, const char* const* argv);

}  // namespace zorvik
