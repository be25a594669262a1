/*
 * Gives a test its own temporary directory, makes it the working directory, and undoes this on
 * destruction. The constructor only saves the two environment variables; a test changes them
 * through put, and the destructor restores them. Working directory and environment belong to the
 * whole process, so sandboxes alive together must end in reverse order of creation.
 */
#pragma once
// A temporary working directory with HOME and XDG_CONFIG_HOME under test
// control; the previous working directory and environment come back on exit.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace qf::test {

class Sandbox {
 public:
  Sandbox() {
    // mkdtemp replaces the X characters in place, so it needs a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "qf-config-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    previous_cwd_ = std::filesystem::current_path();
    saved_home_ = get("HOME");
    saved_xdg_ = get("XDG_CONFIG_HOME");
    std::filesystem::current_path(root_);
  }
  ~Sandbox() {
    // Leave the directory before it is removed.
    std::filesystem::current_path(previous_cwd_);
    put("HOME", saved_home_);
    put("XDG_CONFIG_HOME", saved_xdg_);
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // Writes a file below the sandbox root, creating its directories.
  std::filesystem::path write(const std::filesystem::path& relative, const std::string& text) const {
    const auto path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // An absent value unsets the variable, which keeps unset distinct from empty.
  static void put(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

 private:
  static std::optional<std::string> get(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }

  std::filesystem::path root_;
  std::filesystem::path previous_cwd_;
  std::optional<std::string> saved_home_;
  std::optional<std::string> saved_xdg_;
};

}  // namespace qf::test
