#pragma once
// Blocking test clients with bounded waits: a raw HTTP/1.1 socket client and
// a child process (curl, nghttp) whose output is read through a pipe.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qf::net::test {

struct Reply {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;
  const std::string* header(std::string_view name) const;
};

class RawClient {
 public:
  explicit RawClient(unsigned short port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send(std::string_view bytes);
  // The next complete response, or nothing on time-out or close.
  std::optional<Reply> read_response(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Reads raw bytes until `needle` was seen; false on time-out or close.
  bool read_until(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Whether the server closed the connection within `limit` (data before the close is dropped).
  bool closed_by_peer(std::chrono::milliseconds limit = std::chrono::seconds(5));
  void close();
  // Stops sending; the connection stays open for the answer.
  void shutdown_send();
  // Sends `bytes` and then stops sending, the end of the data travelling with
  // the last bytes: the server sees both at once.
  void send_last(std::string_view bytes);
  // Closes with a reset instead of the orderly end.
  void reset();
  const std::string& received() const { return pending_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  bool eof_ = false;
  std::string pending_;
};

std::string get(std::string_view path, std::string_view extra_headers = "");

class Process {
 public:
  explicit Process(std::vector<std::string> argv);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Reads standard output until `needle` appeared.
  bool read_until(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits for the exit, reading everything; the exit status or -1 on time-out.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(15));
  void kill();
  const std::string& output() const { return output_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int pid_ = -1;
  int out_ = -1;
  bool eof_ = false;
  std::string output_;
};

// h2c with prior knowledge through curl: "-s -i --http2-prior-knowledge" and the arguments.
std::vector<std::string> curl_h2(std::vector<std::string> args);

}  // namespace qf::net::test
