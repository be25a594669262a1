#pragma once
// A real redis-server for tests and benchmarks: on a free loopback port, with
// no persistence, killed when the object goes. Also a blocking client to look
// at what the store left there. Header-only so that the benchmark can use it.
//
// When redis-server is not installed, error() says so: the tests fail on it
// (CI installs the package) rather than skip.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <hiredis/hiredis.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/process.hpp"

namespace qf::testing {

inline constexpr std::string_view kRedisMissing =
    "redis-server is not installed (Debian: apt-get install redis-server; scripts/test.sh installs it)";
inline constexpr std::string_view kRedisReady = "Ready to accept connections";

inline std::string find_redis_server() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    std::filesystem::path candidate(std::string(dirs.substr(0, colon)));
    candidate /= "redis-server";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return {};
}

// A port the kernel just handed out on 127.0.0.1, free again now.
inline std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

class RedisServer {
 public:
  // Started now on a free port, with these extra arguments (e.g. "--requirepass", "pw").
  explicit RedisServer(std::vector<std::string> extra = {}) : extra_(std::move(extra)) {
    for (int tries = 0; tries < 5; ++tries) {
      port_ = free_loopback_port();
      if (start()) return;
      if (binary().empty()) return;
    }
  }

  // Not started: a port where nothing listens until start().
  struct Later {};
  explicit RedisServer(Later, std::vector<std::string> extra = {}) : extra_(std::move(extra)) {
    port_ = free_loopback_port();
  }

  std::uint16_t port() const { return port_; }
  bool running() const { return process_ && process_->started(); }
  // Why the last start failed.
  const std::string& error() const { return error_; }

  // (Re)starts on the same port; false (see error()) when it did not come up.
  bool start() {
    process_.reset();
    if (binary().empty()) {
      error_ = std::string(kRedisMissing);
      return false;
    }
    std::vector<std::string> args{"--port",       std::to_string(port_), "--bind",   "127.0.0.1",
                                  "--save",       "",                    "--appendonly", "no",
                                  "--daemonize",  "no",                  "--databases", "16"};
    args.insert(args.end(), extra_.begin(), extra_.end());
    process_ = std::make_unique<Process>(binary(), args, std::filesystem::temp_directory_path());
    if (process_->started() && process_->wait_for_stdout(kRedisReady, std::chrono::seconds(10))) {
      error_.clear();
      return true;
    }
    error_ = "redis-server did not start: " + process_->out() + process_->err();
    process_.reset();
    return false;
  }

  // SIGKILL: the server is gone at once, its clients see the connection close.
  void kill() { process_.reset(); }
  // SIGSTOP / SIGCONT: connections stay open but nothing is answered.
  void pause() { ::kill(process_->pid(), SIGSTOP); }
  void resume() { ::kill(process_->pid(), SIGCONT); }

 private:
  static const std::string& binary() {
    static const std::string found = find_redis_server();
    return found;
  }

  std::vector<std::string> extra_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> process_;
  std::string error_;
};

// A blocking client for checking the server's state from a test.
class RedisProbe {
 public:
  struct Reply {
    int type = 0;  // REDIS_REPLY_*; 0 when the command failed
    std::string text;
    long long integer = 0;
  };

  explicit RedisProbe(std::uint16_t port) {
    timeval timeout{5, 0};
    context_ = redisConnectWithTimeout("127.0.0.1", port, timeout);
    if (context_ != nullptr && context_->err == 0) redisSetTimeout(context_, timeout);
  }
  ~RedisProbe() {
    if (context_ != nullptr) redisFree(context_);
  }
  RedisProbe(const RedisProbe&) = delete;
  RedisProbe& operator=(const RedisProbe&) = delete;

  Reply command(const std::vector<std::string>& args) {
    Reply out;
    if (context_ == nullptr || context_->err != 0) return out;
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (const auto& arg : args) {
      argv.push_back(arg.data());
      lengths.push_back(arg.size());
    }
    auto* reply = static_cast<redisReply*>(
        redisCommandArgv(context_, static_cast<int>(args.size()), argv.data(), lengths.data()));
    if (reply == nullptr) return out;
    out.type = reply->type;
    if (reply->str != nullptr) out.text.assign(reply->str, reply->len);
    out.integer = reply->integer;
    freeReplyObject(reply);
    return out;
  }

  // The number of clients connected now, this probe included.
  long long clients() {
    auto info = command({"INFO", "clients"});
    auto at = info.text.find("connected_clients:");
    if (at == std::string::npos) return -1;
    return std::atoll(info.text.c_str() + at + std::string_view("connected_clients:").size());
  }

 private:
  redisContext* context_ = nullptr;
};

}  // namespace qf::testing
