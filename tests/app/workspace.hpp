#pragma once
// A temporary working directory for one run of the binary, with the per-user
// configuration directory pointed inside it so the caller's own files never count.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "process.hpp"
#include "support/temp_dir.hpp"

namespace qf::testing {

class Workspace {
 public:
  Workspace() : dir_("qf-app") {}
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  const std::filesystem::path& root() const { return dir_.path(); }

  // Writes a file relative to the root, creating its directories.
  void write(const std::filesystem::path& relative, std::string_view text) const {
    auto path = root() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  std::string read(const std::filesystem::path& relative) const {
    std::ifstream in(root() / relative, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Plain output unless a test asks for colour; no per-user configuration.
  Process::EnvChanges env(Process::EnvChanges extra = {}) const {
    Process::EnvChanges vars{{"NO_COLOR", "1"},
                             {"HOME", root().string()},
                             {"XDG_CONFIG_HOME", (root() / "xdg").string()}};
    for (auto& [name, value] : extra) vars[name] = value;
    return vars;
  }

 private:
  qf::test::TempDir dir_;
};

}  // namespace qf::testing
