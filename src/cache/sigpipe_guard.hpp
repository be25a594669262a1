#pragma once
// hiredis writes with write(2), which raises SIGPIPE when Redis has closed
// the connection; its default action would end the whole service. Unless the
// process ignores SIGPIPE already, a write is made inside this guard: SIGPIPE
// blocked on this thread, and one raised meanwhile taken off before it is
// unblocked. The write itself then fails with EPIPE, which hiredis reports.

#include <csignal>

namespace qf::cache {

class SigpipeGuard {
 public:
  // Whether writes need the guard: false when SIGPIPE is ignored.
  static bool needed();

  explicit SigpipeGuard(bool active);
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  bool active_;
  bool was_pending_ = false;  // one that was pending before is not ours to take
  sigset_t previous_mask_{};
};

}  // namespace qf::cache
