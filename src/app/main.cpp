#include <malloc.h>

#include <iostream>

#include "app/cli.hpp"
#include "app/startup.hpp"

namespace {

// Conversation-sized buffers (hundreds of KiB to a few MiB: request bodies,
// their re-encoding, upload buffers) are allocated and freed on every large
// request. With glibc's defaults they come from fresh mappings or trimmed
// heap, and each one faults its pages in again; under concurrent large
// requests that was a tenth of the CPU. Keep them in the heap and keep the
// heap while busy; the client gives memory back once it has been quiet
// (Engine::on_idle).
constexpr int kMmapThreshold = 8 * 1024 * 1024;
constexpr int kTrimThreshold = 64 * 1024 * 1024;

void tune_allocator() {
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

}  // namespace

int main(int argc, char** argv) {
  tune_allocator();
  auto args = qf::app::parse_args(argc, argv, std::cout, std::cerr);
  if (!args) return args.error().status;
  return qf::app::start(*args);
}
