/*
 * Checks the log writer that appends lines to one file per UTC day, using real files in a
 * temporary directory. Lines are pushed with their own time stamps, and the files are read back
 * only after the writer has been destroyed. Failure to open and a full queue are reported to the
 * caller through return values.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "log/log_file.hpp"
#include "support/temp_dir.hpp"

namespace qf::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using qf::test::TempDir;

// Gives an empty string for a file that cannot be opened as well as for an empty one.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Two minutes later it is 00:01 on 2 March, which needs a new file.
const Clock::time_point kLateEvening = sys_days{year{2025} / March / 1} + hours{23} + minutes{59};

TEST(DailyFileWriter, AppendsAndRollsAtTheFirstEventAfterMidnight) {
  TempDir dir("qf-log");
  auto prefix = (dir.path() / "app.log").string();
  // The temporary stream closes at the end of this statement, so its line is on disk before the
  // writer opens the same file.
  std::ofstream(prefix + ".2025-03-01") << "earlier\n";
  {
    auto writer = DailyFileWriter::open(prefix, kLateEvening);
    ASSERT_TRUE(writer.has_value()) << writer.error();
    EXPECT_TRUE((*writer)->push(kLateEvening, "one\n"));
    EXPECT_TRUE((*writer)->push(kLateEvening + minutes{2}, "two\n"));
    // A line stamped before midnight that arrives late stays in the current file.
    EXPECT_TRUE((*writer)->push(kLateEvening, "three\n"));
  }
  EXPECT_EQ(read_file(prefix + ".2025-03-01"), "earlier\none\n");
  EXPECT_EQ(read_file(prefix + ".2025-03-02"), "two\nthree\n");
}

TEST(DailyFileWriter, ReportsAFileThatCannotBeOpened) {
  TempDir dir("qf-log");
  auto writer = DailyFileWriter::open((dir.path() / "missing" / "app.log").string(), kLateEvening);
  ASSERT_FALSE(writer.has_value());
  EXPECT_EQ(writer.error(), "No such file or directory");
}

TEST(DailyFileWriter, DropsLinesBeyondItsCapacity) {
  TempDir dir("qf-log");
  auto prefix = (dir.path() / "app.log").string();
  // Capacity 0 leaves no room for even one line, so the first push is refused.
  auto writer = DailyFileWriter::open(prefix, kLateEvening, 0);
  ASSERT_TRUE(writer.has_value());
  EXPECT_FALSE((*writer)->push(kLateEvening, "dropped\n"));
  // Destroys the writer before the file is read.
  writer->reset();
  EXPECT_EQ(read_file(prefix + ".2025-03-01"), "");
}

}  // namespace
}  // namespace qf::log
