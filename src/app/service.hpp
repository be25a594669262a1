#pragma once

#include <filesystem>

#include "config/config.hpp"

namespace qf::app {

// Serves the configured service until SIGTERM or SIGINT and a graceful drain;
// SIGHUP reloads `file`. Returns the exit status.
int run_service(qf::Config config, const std::filesystem::path& file);

// --check-config: builds the service from `config` as start-up does, without
// binding, and reports the outcome. Returns the exit status.
int check_service(qf::Config config, const std::filesystem::path& file);

}  // namespace qf::app
