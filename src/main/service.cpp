#include "main/service.hpp"

#include <chrono>
#include <thread>

namespace qf::app {

int run_service(qf::Config /*config*/) {
  // Placeholder until the HTTP service is assembled here: keep the process alive.
  while (true) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace qf::app
