#include "app/service.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>

#include "app/control.hpp"
#include "error/text_util.hpp"
#include "proxy/server.hpp"

namespace qf::app {

namespace {
constexpr int kErrorStatus = 1;
constexpr const char* kConfigOk = "Configuration OK: %s\n";

int report(const Error& error) {
  std::fprintf(stderr, "Error: %s\n", error.debug().c_str());
  return kErrorStatus;
}
}  // namespace

int run_service(qf::Config config, const std::filesystem::path& file) {
  auto server = Server::create(std::move(config));
  if (!server) return report(server.error());
  boost::asio::io_context control;
  // Taken over before serving starts, so that no signal meets its default action.
  boost::asio::signal_set signals(control, SIGTERM, SIGINT, SIGHUP);
  // The worker pool (one event loop per CPU) serves on its own threads.
  auto listener = server->start(0);
  if (!listener) return report(listener.error());
  serve_until_stopped(control, signals, *server, **listener, file);
  return 0;
}

int check_service(qf::Config config, const std::filesystem::path& file) {
  // Everything start-up builds from the configuration, short of binding.
  auto server = Server::create(std::move(config));
  if (!server) return report(server.error());
  std::printf(kConfigOk, qf::quoted(file.string()).c_str());
  return 0;
}

}  // namespace qf::app
