/*
 * Checks the logging state that the whole process shares: events are discarded at first, a capture
 * callback receives them while it is set, threads get rising numbers, and a failed install ends
 * the process with code 101. The capture has to be cleared before its test ends, because the
 * callback refers to a local vector.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "log/log_thread.hpp"
#include "log/logging.hpp"

namespace qf::log {
namespace {

// Owns its strings, since the callback receives only views.
struct Captured {
  Level level;
  std::string target;
  std::string message;
};

// The process never installs the logger here: installation is tried only in
// the child processes of the death tests.
TEST(Logging, DiscardsEventsBeforeInstall) {
  EXPECT_FALSE(enabled(Level::Error, kEntry));
}

TEST(Logging, CaptureSeesEveryEventWhateverTheFilter) {
  std::vector<Captured> seen;
  set_capture([&](Level level, std::string_view target, std::string_view message) {
    seen.push_back({level, std::string(target), std::string(message)});
  });
  // A capture enables even Trace, although no logger is installed.
  EXPECT_TRUE(enabled(Level::Trace, kServer));
  trace(kServer, "elapsed={:.1f}s", 1.26);
  warn(kConfig, "{} and {}", "a", 2);
  // An empty function removes the capture, so the next event is not recorded and the count stays
  // at two.
  set_capture({});
  info(kEntry, "after");

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].level, Level::Trace);
  EXPECT_EQ(seen[0].target, "quillfen::server");
  EXPECT_EQ(seen[0].message, "elapsed=1.3s");
  EXPECT_EQ(seen[1].level, Level::Warn);
  EXPECT_EQ(seen[1].message, "a and 2");
  EXPECT_FALSE(enabled(Level::Error, kEntry));
}

TEST(ThreadNumber, MainThreadIsOneAndOthersFollow) {
  EXPECT_EQ(thread_number(), 1u);
  unsigned a = 0, b = 0;
  // Joining before the next thread starts fixes the order, so b has to be the later number.
  std::thread([&] { a = thread_number(); }).join();
  std::thread([&] { b = thread_number(); }).join();
  EXPECT_GT(a, 1u);
  EXPECT_GT(b, a);
}

TEST(LoggingDeathTest, SecondInstallIsFatal) {
  EXPECT_EXIT(
      {
        install({"info", std::nullopt, false});
        install({"info", std::nullopt, false});
      },
      ::testing::ExitedWithCode(101),
      "failed to set global default subscriber: a global default logger has already been set");
}

TEST(LoggingDeathTest, UnopenableFileIsFatal) {
  // The directory is expected not to exist, which makes opening the file fail.
  auto prefix = (std::filesystem::temp_directory_path() / "qf-no-such-dir" / "app.log").string();
  EXPECT_EXIT(install({"info", prefix, false}), ::testing::ExitedWithCode(101),
              "initializing rolling file appender failed: No such file or directory");
}

}  // namespace
}  // namespace qf::log
