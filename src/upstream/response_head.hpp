#pragma once
// Reading a response head the way curl reads it, so that the plain engine
// hands the relay exactly the status and headers the curl engine gives:
// lines end at LF (a CR before it is dropped, a lone CR is part of the
// value), interim 1xx heads are skipped (101 is final), the status line is
// checked as curl checks it, and the body's framing is taken from the
// headers (the body itself is decoded by Beast's parser).

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_message.hpp"

namespace qf::client {

struct ResponseHead {
  unsigned status = 0;
  int version = 11;  // 10 or 11
  net::Headers headers;
  bool chunked = false;
  std::optional<std::uint64_t> content_length;
  bool keep_alive = true;  // the connection may carry another exchange afterwards
};

struct HeadParse {
  enum class State { NeedMore, Done, Failed };
  State state = State::NeedMore;
  std::size_t consumed = 0;  // bytes of the head (interim heads included) when Done
  ResponseHead head;
  CURLcode code = CURLE_OK;  // when Failed: what curl reports
  std::string detail;        // and its error text
};

// Parses the head at the start of `bytes`; NeedMore until a whole final head
// is there. Fails once `max_bytes` pass without one.
HeadParse parse_response_head(std::string_view bytes, std::size_t max_bytes);

}  // namespace qf::client
