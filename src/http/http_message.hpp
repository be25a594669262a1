#pragma once
// Protocol-neutral request and response records shared by the HTTP/1.1 and
// HTTP/2 front ends, the router, the handlers and the outgoing client.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf::net {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// First value of a header, name compared without regard to ASCII case.
const std::string* find_header(const Headers& headers, std::string_view name);
bool iequals(std::string_view a, std::string_view b);
// Tab or 0x20..0x7E only.
bool is_visible_ascii(std::string_view value);
// Whether a comma-separated header value lists `token` (blanks around each
// element ignored, ASCII case ignored).
bool lists_token(std::string_view list, std::string_view token);
// "429 Too Many Requests"; unknown codes read "599 <unknown status code>".
std::string status_text(unsigned status);

enum class BodyStatus {
  Complete,  // the whole body is in Request::body
  TooLarge,  // over the 2 MiB limit; the rest was not read
  Failed,    // the body could not be read (body_error says why)
};

inline constexpr std::size_t kMaxRequestBody = 2 * 1024 * 1024;

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent, query included
  std::string path;    // target without the query
  Headers headers;     // HTTP/2 names arrive in lower case
  std::string body;
  BodyStatus body_status = BodyStatus::Complete;
  std::string body_error;
  int version = 11;  // 11 for HTTP/1.1, 20 for HTTP/2
};

// One piece of a streamed response body.
struct BodyPiece {
  enum class Kind { Data, End, Failure };
  Kind kind = Kind::End;
  std::string data;  // Data: non-empty bytes to send as they are

  static BodyPiece chunk(std::string bytes) { return {Kind::Data, std::move(bytes)}; }
  static BodyPiece end() { return {Kind::End, {}}; }
  static BodyPiece failure() { return {Kind::Failure, {}}; }
};

// A response body produced on demand. The connection pulls the next piece
// only after the previous one was handed to the socket, which gives
// backpressure from the client to the producer. When the client goes away
// while next() is suspended, the connection cancels that call through its
// cancellation slot (terminal cancellation; the awaited operation completes
// with operation_aborted) and destroys the stream as soon as next() returns or
// throws, so next() must honour cancellation and the destructor must release
// whatever produces the stream. An exception from next() counts as a Failure.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual boost::asio::awaitable<BodyPiece> next() = 0;
  // True when next() would complete without waiting. The connection then
  // sends what is already there in one write instead of one per piece.
  virtual bool ready() const { return false; }
  // The service is shutting down and ends this answer unfinished (next() was
  // cancelled, the client sees the answer break off): account for it as a
  // producer failure. Called at most once, before the stream is destroyed.
  virtual void cut() {}
};

// What is read of an answer's stream that never started (an error answer),
// to quote it.
inline constexpr std::size_t kMaxErrorStreamBytes = 64 * 1024;
// The stream's data up to its end or a failure, stopping once it holds
// `limit` bytes or more.
boost::asio::awaitable<std::string> read_bounded(BodyStream& stream, std::size_t limit = kMaxErrorStreamBytes);

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // When set, `body` is ignored and the body is streamed from here: chunked
  // on HTTP/1.1, DATA frames on HTTP/2. A Failure piece aborts the response.
  std::unique_ptr<BodyStream> stream;

  static Response text(unsigned status, std::string content_type, std::string body) {
    Response r;
    r.status = status;
    r.headers.push_back({"content-type", std::move(content_type)});
    r.body = std::move(body);
    return r;
  }
  static Response json(unsigned status, std::string body) {
    return text(status, "application/json", std::move(body));
  }
};

}  // namespace qf::net
