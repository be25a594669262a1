#include "app/startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "config/config.hpp"
#include "log/logging.hpp"
#include "app/explain.hpp"
#include "app/service.hpp"

namespace qf::app {
namespace {

constexpr std::string_view kStartingMessage = "Starting QUILLFEN v0.1.0";
constexpr std::string_view kErrorPrefix = "Error: ";
constexpr const char* kNoColorVariable = "NO_COLOR";
constexpr int kErrorStatus = 1;

bool color_wanted() {
  const char* no_color = std::getenv(kNoColorVariable);
  return no_color == nullptr || *no_color == '\0';
}

constexpr std::string_view kJsonFormat = "json";

log::Settings log_settings(const Args& args, const Config& config) {
  return {args.log_level.value_or(config.logging.level), config.logging.file, color_wanted(),
          config.logging.format == kJsonFormat};
}

int config_failure(const ConfigError& error) {
  std::fprintf(stderr, "%s%s\n", kErrorPrefix.data(), error.debug().c_str());
  return kErrorStatus;
}

}  // namespace

int start(const Args& args) {
  // Loaded before the logger exists, so nothing the loader logs is recorded.
  // The file found here is the one a reload reads again.
  auto file = Config::discover(args.config);
  if (!file) return config_failure(file.error());
  auto config = Config::load_from_file(*file);
  if (!config) return config_failure(config.error());
  if (args.check_config) return check_service(std::move(*config), *file);
  if (args.explain) return explain_file(*config, *args.explain);
  log::install(log_settings(args, *config));
  log::info(log::kEntry, "{}", kStartingMessage);
  // Names the requested path even when a fallback file was read.
  log::info(log::kEntry, "Configuration loaded from: {}", qf::quoted(args.config.string()));
  return run_service(std::move(*config), *file);
}

}  // namespace qf::app
