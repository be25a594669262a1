#include "app/service.hpp"

#include <cstdio>

#include "proxy/server.hpp"

namespace qf::app {

namespace {
constexpr int kErrorStatus = 1;

int report(const Error& error) {
  std::fprintf(stderr, "Error: %s\n", error.debug().c_str());
  return kErrorStatus;
}
}  // namespace

int run_service(qf::Config config) {
  auto server = Server::create(std::move(config));
  if (!server) return report(server.error());
  // The worker pool (one event loop per CPU) is started by run(); it serves
  // until the process is killed.
  auto served = server->run();
  if (!served) return report(served.error());
  return 0;
}

}  // namespace qf::app
