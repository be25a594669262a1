#pragma once
// Start-up after the command line: configuration, logging, then the service.

#include "app/cli.hpp"

namespace qf::app {

// Returns the process exit status.
int start(const Args& args);

}  // namespace qf::app
