/*
 * Blocks SIGPIPE on the calling thread for the guard's lifetime and restores the old mask at the
 * end, so it must be destroyed on the thread that made it.
 */
#include "cache/sigpipe_guard.hpp"

#include <pthread.h>

#include <ctime>

namespace qf::cache {
namespace {

sigset_t pipe_only() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

bool pending() {
  sigset_t set;
  sigemptyset(&set);
  sigpending(&set);
  return sigismember(&set, SIGPIPE) == 1;
}

}  // namespace

bool SigpipeGuard::needed() {
  struct sigaction current {};
  // If the current action cannot be read, the guard is used.
  if (sigaction(SIGPIPE, nullptr, &current) != 0) return true;
  return current.sa_handler != SIG_IGN;
}

SigpipeGuard::SigpipeGuard(bool active) : active_(active) {
  if (!active_) return;
  was_pending_ = pending();
  const sigset_t set = pipe_only();
  pthread_sigmask(SIG_BLOCK, &set, &previous_mask_);
}

SigpipeGuard::~SigpipeGuard() {
  if (!active_) return;
  if (!was_pending_ && pending()) {
    const sigset_t set = pipe_only();
    // A zero timeout only polls, so this cannot hang if the signal is already gone.
    const timespec now{0, 0};
    sigtimedwait(&set, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
}

}  // namespace qf::cache
