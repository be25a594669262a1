#include <malloc.h>

#include <csignal>

#include <iostream>

#include "app/cli.hpp"
#include "app/startup.hpp"

namespace {

// Conversation-sized buffers (hundreds of KiB to a few MiB: request bodies,
// their re-encoding, upload buffers) are allocated and freed on every large
// request. With glibc's defaults they come from fresh mappings or trimmed
// heap, and each one faults its pages in again; under concurrent large
// requests that was a tenth of the CPU. Keep them in the heap and keep the
// heap while busy; the listener gives memory back once the service has been
// quiet. That trim reaches the main arena's top but not the tops of the
// per-thread arenas, which keep up to the trim threshold each: so every
// thread shares the main arena. Measured with two workers, one arena costs
// no CPU per request (small allocations stay in the per-thread caches) and
// the memory left after a load went from 28 MiB over idle to none.
constexpr int kMmapThreshold = 8 * 1024 * 1024;
constexpr int kTrimThreshold = 64 * 1024 * 1024;
constexpr int kArenas = 1;

void tune_allocator() {
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  mallopt(M_ARENA_MAX, kArenas);
}

// A write to a peer that has gone (a Redis server, a child's pipe) fails
// with EPIPE where it is made; by default it would end the service.
void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace

int main(int argc, char** argv) {
  tune_allocator();
  ignore_broken_pipes();
  auto args = qf::app::parse_args(argc, argv, std::cout, std::cerr);
  if (!args) return args.error().status;
  return qf::app::start(*args);
}
