#include "zorvik/cli/args.hpp"

#include <sstream>

#include <CLI/CLI.hpp>

namespace zorvik {

namespace {

constexpr const char* kName = "Zorvik";
constexpr const char* kVersion = "0.7.1";
constexpr const char* kAbout = "Turn your iPad into a precision digitizer tablet";

constexpr const char* kExamples =
    "Examples:\n"
    "  zorvik                                Defaults: port 8765, --headless, --mock and\n"
    "                                        --shutdown off (opens the window)\n"
    "  zorvik --port 9000 --headless --mock  Serve on port 9000 without a window and\n"
    "                                        without posting input events\n"
    "  zorvik --shutdown                     Ask the instance on port 8765 to stop\n"
    "  zorvik --port abc                     Rejected: the port must be a number in 0..65535\n"
    "  zorvik --verbose                      Rejected: no such option\n";

constexpr int kUsageErrorStatus = 2;

// The port is a plain decimal number; the parser's own integer reading would
// also take hexadecimal and octal forms ("010" as 8). Leading zeros are
// dropped so that the text it converts is always decimal.
std::string check_port(std::string& text) {
  const std::string invalid = "invalid port '" + text + "': expected a number from 0 to 65535";
  if (text.empty()) return invalid;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return invalid;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return invalid;
  }
  text = std::to_string(value);
  return {};
}

}  // namespace

std::unique_ptr<CLI::App> args_command(Args& args) {
  auto app = std::make_unique<CLI::App>(kAbout, kName);
  // -h gives the short help, --help the long one with the examples.
  app->set_help_flag("-h", "Print help");
  app->set_help_all_flag("--help", "Print help with examples");
  app->set_version_flag("-V,--version", std::string(kName) + " " + kVersion);
  app->add_option("-p,--port", args.port)
      ->type_name("PORT")
      ->transform(CLI::Validator(check_port, "", "port"))
      ->default_val("8765");
  // Switches take no value: "--headless=false" is a usage error, not a way
  // to turn the switch off.
  app->add_flag("--headless", args.headless)->disable_flag_override();
  app->add_flag("--mock", args.mock)->disable_flag_override();
  app->add_flag("--shutdown", args.shutdown)->disable_flag_override();
  app->failure_message([](const CLI::App* command, const CLI::Error& e) {
    std::string text = "error: ";
    text += e.what();
    text += "\n\nUsage: ";
    text += command->get_name();
    text += " [OPTIONS]\n\nFor more information, try '--help'.\n";
    return text;
  });
  return app;
}

ArgsOutcome parse_args(int argc, const char* const* argv) {
  ArgsOutcome outcome;
  Args args;
  auto app = args_command(args);
  std::ostringstream out;
  std::ostringstream err;
  try {
    app->parse(argc, argv);
    outcome.args = args;
  } catch (const CLI::CallForAllHelp&) {
    app->description(std::string(kAbout) + ".");
    app->footer(kExamples);
    out << app->help();
    outcome.exit_code = 0;
  } catch (const CLI::CallForHelp&) {
    out << app->help();
    outcome.exit_code = 0;
  } catch (const CLI::CallForVersion& e) {
    app->exit(e, out, err);
    outcome.exit_code = 0;
  } catch (const CLI::ParseError& e) {
    // The parser's own codes start at 100; a usage error is status 2.
    app->exit(e, out, err);
    outcome.exit_code = kUsageErrorStatus;
  }
  outcome.out = out.str();
  outcome.err = err.str();
  return outcome;
}

}  // namespace zorvik
