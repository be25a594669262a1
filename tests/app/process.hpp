#pragma once
// A child process for black-box tests: spawned with its own working directory
// and environment, its standard output and error collected through pipes.
// Header-only so that the start-up benchmark can use it too.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace qf::testing {

class Process {
 public:
  using Clock = std::chrono::steady_clock;
  // Variables to set (a value) or remove (nullopt) in a copy of this process's environment.
  using EnvChanges = std::map<std::string, std::optional<std::string>>;

  Process(const std::string& binary, const std::vector<std::string>& args, const std::filesystem::path& cwd,
          const EnvChanges& env = {}) {
    std::vector<std::string> argv_text{binary};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    auto env_text = make_env(env);
    auto argv = pointers(argv_text);
    auto envp = pointers(env_text);
    std::string dir = cwd.string();

    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    fds_[0] = out[0];
    fds_[1] = err[0];
  }

  ~Process() {
    kill();
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& out() const { return buffers_[0]; }
  const std::string& err() const { return buffers_[1]; }

  // Reads output until standard output contains `needle`; false on time-out or exit.
  bool wait_for_stdout(std::string_view needle, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (out().find(needle) == std::string::npos) {
      if (!pump(deadline)) return out().find(needle) != std::string::npos;
    }
    return true;
  }

  // Reads output for the whole period (a process expected to stay quiet).
  void collect_for(std::chrono::milliseconds period) {
    auto deadline = Clock::now() + period;
    while (pump(deadline)) {
    }
  }

  // Reads all output and waits for the exit: the exit status (128 + signal
  // when killed), or nullopt when it is still running at the deadline.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (pump(deadline)) {
    }
    while (true) {
      if (auto status = reap(WNOHANG)) return status;
      if (Clock::now() >= deadline) return std::nullopt;
      ::usleep(2000);
    }
  }

  void kill() {
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGKILL);
    reap(0);
  }

 private:
  static std::vector<std::string> make_env(const EnvChanges& changes) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      auto eq = entry.find('=');
      if (eq != std::string_view::npos) vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    }
    for (const auto& [name, value] : changes) {
      if (value) {
        vars[name] = *value;
      } else {
        vars.erase(name);
      }
    }
    std::vector<std::string> text;
    for (const auto& [name, value] : vars) text.push_back(name + "=" + value);
    return text;
  }

  static std::vector<char*> pointers(std::vector<std::string>& text) {
    std::vector<char*> p;
    for (auto& s : text) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
  }

  // Reads whatever is available until the deadline; false once both pipes
  // are closed or the deadline has passed.
  bool pump(Clock::time_point deadline) {
    pollfd polls[2];
    nfds_t count = 0;
    int index[2];
    for (int i = 0; i < 2; ++i) {
      if (fds_[i] >= 0) {
        polls[count] = {fds_[i], POLLIN, 0};
        index[count++] = i;
      }
    }
    if (count == 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    int ready = ::poll(polls, count, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return false;
    for (nfds_t k = 0; k < count && ready > 0; ++k) {
      if (polls[k].revents == 0) continue;
      char chunk[4096];
      auto n = ::read(polls[k].fd, chunk, sizeof chunk);
      if (n > 0) {
        buffers_[index[k]].append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds_[index[k]]);
        fds_[index[k]] = -1;
      }
    }
    return true;
  }

  std::optional<int> reap(int flags) {
    if (status_) return status_;
    int raw = 0;
    if (::waitpid(pid_, &raw, flags) != pid_) return std::nullopt;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return status_;
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  int fds_[2] = {-1, -1};
  std::string buffers_[2];
};

}  // namespace qf::testing
