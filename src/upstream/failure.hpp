#pragma once
// Turning a curl result into a client Failure: the kind flags, the failure's
// own text and its cause chain.

#include <curl/curl.h>

#include <string>
#include <string_view>

#include "upstream/http_client.hpp"

namespace qf::client {

struct FailureFacts {
  CURLcode code = CURLE_OK;
  bool head_done = false;  // the response head had arrived
  bool connected = false;  // a connection had been established
  std::string url;
  std::string detail;  // curl's error buffer
  long os_error = 0;   // errno of the last socket operation, 0 if unknown
};

Failure make_failure(const FailureFacts& facts);
// A failure before anything was sent (the exchange could not be set up).
Failure setup_failure(std::string_view url, std::string_view reason);
// A body the client would not hold (Failure::body).
Failure limit_failure(std::string message);
// An interim status (1xx, 101 included) as the final answer: nothing a
// client could be given, so the exchange failed (Failure::decode).
Failure interim_status_failure(unsigned status);

}  // namespace qf::client
