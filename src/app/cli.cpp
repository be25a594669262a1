/*
 * Turns the command line into an Args value with CLI11, or into an exit status when the run should
 * end there. parse_args starts from a default Args, lets a Parser built from it collect the
 * options, then copies the results back. Help, version and usage errors arrive from CLI11 as
 * exceptions and leave as a CliExit once their text is written.
 */
#include "app/cli.hpp"

#include <CLI/CLI.hpp>

#include <ostream>

namespace qf::app {
namespace {

constexpr const char* kDescription =
    "Local LLM preprocessor - guards the boundary between workspace and remote inference APIs";
constexpr const char* kConfigFlags = "-c,--config";
constexpr const char* kConfigHelp = "Configuration file path";
constexpr const char* kConfigValue = "CONFIG";
constexpr const char* kLogLevelFlags = "-l,--log-level";
constexpr const char* kLogLevelHelp = "Log level (trace, debug, info, warn, error)";
constexpr const char* kLogLevelValue = "LOG_LEVEL";
constexpr const char* kCheckConfigFlags = "--check-config";
constexpr const char* kCheckConfigHelp = "Load and validate the configuration as start-up does, then exit";
constexpr const char* kExplainFlags = "--explain";
constexpr const char* kExplainHelp =
    "Print where the chat request in FILE would be routed and why (no server is called), then exit";
constexpr const char* kExplainValue = "FILE";
constexpr const char* kVersionFlags = "-V,--version";
constexpr const char* kVersionHelp = "Print version";
constexpr const char* kShortUsage = "Usage: quillfen [OPTIONS]\n\nFor more information, try '--help'.\n";
constexpr int kUsageStatus = 2;

// CLI11 keeps references to the bound members and writes to them while parsing, so a Parser has to
// stay where it was built. The option pointers belong to `app`.
struct Parser {
  CLI::App app{kDescription, std::string(kProgramName)};
  std::string config;
  std::string log_level;
  bool check_config = false;
  std::string explain;
  CLI::Option* log_level_option = nullptr;
  CLI::Option* explain_option = nullptr;

  explicit Parser(const Args& defaults) : config(defaults.config.string()) {
    app.set_version_flag(kVersionFlags, std::string(kProgramName) + " " + std::string(kVersion), kVersionHelp);
    // `config` already holds the default path from the initializer list, which capture_default_str
    // puts into the help text.
    app.add_option(kConfigFlags, config, kConfigHelp)->type_name(kConfigValue)->capture_default_str();
    // Any text is accepted here: the logger decides what it means.
    log_level_option = app.add_option(kLogLevelFlags, log_level, kLogLevelHelp)->type_name(kLogLevelValue);
    app.add_flag(kCheckConfigFlags, check_config, kCheckConfigHelp);
    explain_option = app.add_option(kExplainFlags, explain, kExplainHelp)->type_name(kExplainValue);
  }
};

}  // namespace

Expected<Args, CliExit> parse_args(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  Args args;
  Parser parser(args);
  try {
    // The help and version exceptions derive from ParseError, so their handlers must come first;
    // the general one would report them as usage errors with status 2.
    parser.app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << parser.app.help();
    return unexpected(CliExit{0});
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << '\n';
    return unexpected(CliExit{0});
  } catch (const CLI::ParseError& e) {
    err << "error: " << e.what() << "\n\n" << kShortUsage;
    return unexpected(CliExit{kUsageStatus});
  }
  args.config = parser.config;
  args.check_config = parser.check_config;
  // The count tells an absent option from a given one. When it is absent the optional stays empty
  // and start-up uses the configured level.
  if (parser.log_level_option->count() > 0) args.log_level = parser.log_level;
  if (parser.explain_option->count() > 0) args.explain = parser.explain;
  return args;
}

}  // namespace qf::app
