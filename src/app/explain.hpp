#pragma once
// --explain FILE: the routing decision for a chat request body read from a
// file, with the configuration start-up would load, printed as the explain
// endpoint's document. No server is called and nothing is logged.

#include <filesystem>

#include "config/config.hpp"

namespace qf::app {

// Prints the document on standard output and returns 0; a file that cannot
// be read or is not a chat request prints "Error: ..." on standard error and
// returns 1.
int explain_file(const Config& config, const std::filesystem::path& file);

}  // namespace qf::app
