#pragma once
// The command line: --config/-c, --log-level/-l, --check-config and
// --explain, plus help and version.

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

#include "error/expected.hpp"

namespace qf::app {

inline constexpr std::string_view kProgramName = "quillfen";
inline constexpr std::string_view kVersion = "0.1.0";

struct Args {
  std::filesystem::path config = "quillfen.yaml";
  std::optional<std::string> log_level;
  // Validate the configuration as start-up does and exit without serving.
  bool check_config = false;
  // Print the routing decision for the chat request in this file and exit.
  std::optional<std::filesystem::path> explain;
};

// Parsing ended the run: help or version (status 0) or a usage error (status 2),
// with its text already written.
struct CliExit {
  int status;
};

// Help and version go to `out`, usage errors to `err`.
Expected<Args, CliExit> parse_args(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace qf::app
