#pragma once
// A private temporary directory for one test, removed with all it holds when
// the test ends. The name's prefix tells which suite left a directory behind
// should a test be killed before its clean-up.
//
//   qf::test::TempDir dir("qf-cache");
//   write_into(dir.path() / "entries.db");

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace qf::test {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
    // On failure the path stays empty: the test's own file operations then
    // fail and say so, rather than the fixture throwing from a constructor.
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    // Removal never throws: a destructor may run while a failing test unwinds.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace qf::test
