// The upstream label of a URL: scheme and authority, user information left out.
#include <gtest/gtest.h>

#include <string>

#include "proxy/request_trace.hpp"

namespace qf {
namespace {

TEST(UrlOrigin, KeepsSchemeHostAndPortOnly) {
  struct Case {
    const char* url;
    const char* origin;
  };
  for (const Case& c : {
           Case{"http://127.0.0.1:8081/v1/chat/completions", "http://127.0.0.1:8081"},
           Case{"https://api.example.com", "https://api.example.com"},
           Case{"https://api.example.com?x=1", "https://api.example.com"},
           Case{"https://user:secret@api.example.com:8443/v1", "https://api.example.com:8443"},
           Case{"http://a@b@host/path#frag", "http://host"},
           Case{"host:9000/v1", "host:9000"},
       }) {
    std::string scratch;
    EXPECT_EQ(url_origin(c.url, scratch), c.origin) << c.url;
  }
}

}  // namespace
}  // namespace qf
