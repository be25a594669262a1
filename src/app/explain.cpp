/*
 * Reads a file into memory, decodes it as a chat request and prints the routing decision the given
 * configuration leads to. Each step that fails writes one line to standard error and ends with
 * status 1, so standard output carries either the whole document or nothing.
 */
#include "app/explain.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "routing/explain.hpp"
#include "types/chat.hpp"

namespace qf::app {
namespace {

constexpr int kErrorStatus = 1;
constexpr const char* kUnreadable = "Error: cannot read %s\n";
constexpr const char* kNotARequest = "Error: %s is not a chat request: %s\n";

}  // namespace

int explain_file(const Config& config, const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, kUnreadable, file.c_str());
    return kErrorStatus;
  }
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    std::fprintf(stderr, kUnreadable, file.c_str());
    return kErrorStatus;
  }
  auto request = types::decode_request(body);
  if (!request) {
    std::fprintf(stderr, kNotARequest, file.c_str(), request.error().display().c_str());
    return kErrorStatus;
  }
  // As a request without a key and without headers would be routed.
  const auto decision = decide_route(*request, RouteContext{}, config);
  const auto document = explain_document(*request, decision, config, std::nullopt);
  std::fprintf(stdout, "%s\n", document.c_str());
  return 0;
}

}  // namespace qf::app
