#pragma once
// Errors in Ollama's shape: {"error":"..."} with the usual statuses, as a
// whole answer and as the last line of a stream that already started.

#include <string>
#include <string_view>

#include "error/error.hpp"
#include "http/http_message.hpp"

namespace qf::ollama {

net::Response error_answer(unsigned status, std::string_view message);
net::Response error_answer_of(const Error& error);
// An upstream's error answer (OpenAI, Ollama or plain text) retold; the
// rate-limit and retry headers stay.
net::Response error_answer_of(unsigned status, std::string_view body, const net::Headers& headers);
// {"error":"..."} and a line feed.
void append_error_line(std::string_view message, std::string& out);

}  // namespace qf::ollama
