#pragma once
// The exact-match key of a request: who asks (the profile's name, never its
// key), where it goes (the local server or the upstream's name) and what is
// asked, as canonical JSON. Everything that can change the answer is in it,
// unknown fields included; only the transport fields are left out, so a
// streamed and a plain request for the same thing share one entry.

#include <optional>
#include <string>
#include <string_view>

namespace qf::cache {

struct CanonicalRequest {
  // The request body with object keys in byte order, no blanks, numbers
  // normalised (1.0 and 1 and 1e0 read alike) and the top-level "stream"
  // and "stream_options" removed.
  std::string text;
  // "n" above 1: several answers, which one stored answer cannot stand for.
  bool several_answers = false;
};

// Nothing when the body is not a JSON object.
std::optional<CanonicalRequest> canonical_request(std::string_view body);

// 64 lower-case hex digits: SHA-256 over the three parts, each preceded by
// its length so that no two different triples meet.
std::string cache_key(std::string_view profile, std::string_view target, std::string_view canonical);

}  // namespace qf::cache
