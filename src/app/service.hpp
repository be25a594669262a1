#pragma once

#include "config/config.hpp"

namespace qf::app {

// Serves the configured service until the process is killed; returns the exit status.
int run_service(qf::Config config);

}  // namespace qf::app
