#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "cache/sigpipe_guard.hpp"

namespace qf::cache {
namespace {

// A write to a connection whose peer is gone fails with EPIPE, and the
// process (with SIGPIPE at its default action, which would end it) goes on
// with nothing left pending.
TEST(SigpipeGuard, AWriteToAClosedPeerFailsInsteadOfEndingTheProcess) {
  struct sigaction previous {};
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ASSERT_EQ(sigaction(SIGPIPE, &default_action, &previous), 0);
  ASSERT_TRUE(SigpipeGuard::needed());

  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ::close(pair[1]);
  ssize_t written = 0;
  int error = 0;
  {
    SigpipeGuard guard(true);
    written = ::write(pair[0], "x", 1);
    error = errno;
  }
  EXPECT_EQ(written, -1);
  EXPECT_EQ(error, EPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  ::close(pair[0]);

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, nullptr), 0);
  EXPECT_FALSE(SigpipeGuard::needed());
  sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
}  // namespace qf::cache
