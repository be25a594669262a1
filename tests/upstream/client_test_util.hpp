/*
 * Builds clients and requests for the upstream tests and runs one exchange from sending to the
 * last body byte. The coroutine turns either kind of failure, from sending or from reading the
 * body, into fields of a plain struct, so tests can assert without awaiting anything themselves. A
 * parameterised fixture passes its engine on to the client factory, and the macro at the end
 * registers a suite for both engines.
 */
#pragma once
// Small helpers shared by the client tests.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "upstream/http_client.hpp"

namespace qf::client::testing {

inline std::shared_ptr<HttpClient> make_client(std::chrono::seconds total_timeout = std::chrono::seconds(10),
                                               EngineChoice engine = EngineChoice::Auto) {
  Settings settings;
  settings.total_timeout = total_timeout;
  settings.engine = engine;
  auto client = HttpClient::create(settings);
  // Throwing ends the test with the reason, so callers can use the returned pointer unchecked.
  if (!client) throw std::runtime_error(client.error());
  return *client;
}

inline Request get(std::string url) { return Request{"GET", std::move(url), {}, std::nullopt}; }

// The outcome of one whole exchange, flattened for assertions.
struct Exchange {
  bool sent = false;
  unsigned status = 0;
  net::Headers headers;
  std::string body;
  std::optional<Failure> failure;  // from send, or from reading the body when `sent`
};

// The client is held by reference across suspensions, so the caller must keep it alive until the
// coroutine ends; the request is moved into the coroutine.
inline boost::asio::awaitable<Exchange> exchange(HttpClient& client, Request request) {
  Exchange out;
  auto response = co_await client.send(std::move(request));
  if (!response) {
    out.failure = response.error();
    co_return out;
  }
  // Set before the body is read, so a body that fails midway still leaves status and headers
  // filled in, with an empty body.
  out.sent = true;
  out.status = (*response)->status();
  out.headers = (*response)->headers();
  auto body = co_await (*response)->read_all();
  if (body) {
    out.body = std::move(*body);
  } else {
    out.failure = body.error();
  }
  co_return out;
}

// A suite run once per engine: cleartext exchanges must behave the same
// through curl and through the plain engine.
class EngineTest : public ::testing::TestWithParam<EngineChoice> {
 protected:
  EngineChoice engine() const { return GetParam(); }
  Settings settings() const {
    Settings settings;
    settings.engine = engine();
    return settings;
  }
  std::shared_ptr<HttpClient> make_client(std::chrono::seconds total_timeout = std::chrono::seconds(10)) const {
    // Qualified because the member of the same name hides the free function.
    return testing::make_client(total_timeout, engine());
  }
};

// gtest accepts only letters, digits and underscores here, and the names must differ within a
// suite.
inline std::string engine_name(const ::testing::TestParamInfo<EngineChoice>& info) {
  return info.param == EngineChoice::Curl ? "Curl" : info.param == EngineChoice::Plain ? "Plain" : "Auto";
}

}  // namespace qf::client::testing

// The names start from the global namespace so that the macro works inside any namespace where the
// suite is visible.
#define QF_FOR_BOTH_ENGINES(suite)                                                                              \
  INSTANTIATE_TEST_SUITE_P(Engines, suite,                                                                     \
                           ::testing::Values(::qf::client::EngineChoice::Curl, ::qf::client::EngineChoice::Plain), \
                           ::qf::client::testing::engine_name)
