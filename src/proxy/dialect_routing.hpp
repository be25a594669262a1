#pragma once
// The chat routing as a client dialect sees it (dialect::ChatRouting): one
// object per request, holding its trace, so that a dialect's library never
// reaches the routing's internals.

#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "dialect/chat_routing.hpp"
#include "proxy/app_state.hpp"
#include "proxy/request_trace.hpp"

namespace qf {

// Who may use a dialect's route, and whether its requests are counted.
struct DialectAccess {
  // A request that sends no key at all is served as
  // server.ollama_anonymous_profile when one is configured.
  bool anonymous = false;
  // Another header that may carry the key (the Anthropic clients'
  // x-api-key), taken as a bearer key when there is no authorization.
  std::string_view key_header;
  // False for requests that generate nothing (token counting): no trace,
  // nothing counted, refusals only logged.
  bool counted = true;
};

class DialectRouting final : public dialect::ChatRouting {
 public:
  // `route` names the endpoint in refusal and request lines.
  DialectRouting(AppStatePtr state, const net::Headers& headers, std::string_view route, DialectAccess access);

  Expected<dialect::Caller, Error> accept(std::string_view model) override;
  Expected<dialect::Caller, Error> identify() override;
  void refused(unsigned status, std::string_view text) override;
  boost::asio::awaitable<Expected<dialect::Routed, Error>> route(const dialect::Caller& caller,
                                                                 types::ChatCompletionRequest request,
                                                                 const dialect::NativeLocal* native) override;
  boost::asio::awaitable<net::Response> route_native(const dialect::Caller& caller,
                                                     types::ChatCompletionRequest request,
                                                     dialect::NativeRemote native) override;
  bool speaks(const dialect::Caller& caller, std::string_view model, std::string_view api) const override;
  boost::asio::awaitable<Expected<net::Response, Error>> forward_native(const dialect::Caller& caller,
                                                                        std::string_view model,
                                                                        dialect::NativeRemote native) override;
  boost::asio::awaitable<Expected<net::Response, Error>> local_native(std::string_view method, std::string_view path,
                                                                      std::optional<std::string> body) override;
  boost::asio::awaitable<Expected<net::Response, Error>> openai_endpoint(const dialect::Caller& caller,
                                                                         std::string_view model,
                                                                         std::string_view suffix,
                                                                         std::string body,
                                                                         bool stream) override;
  const std::string& local_model() const override;
  std::vector<std::string> remote_models(const dialect::Caller& caller) const override;
  log::Fields log_fields() override;
  void record(const dialect::SideExchange& exchange) override;
  std::function<void()> stream_error_counter() const override;

 private:
  Expected<dialect::Caller, Error> authenticate(std::string_view model);
  // The local step in the dialect's own protocol. Nothing when it failed in
  // a way that lets a fast-routed request go remote instead.
  struct NativeOutcome {
    std::optional<Expected<net::Response, Error>> result;
    // Why the remote path takes the request when there is no result.
    metrics::FallbackReason fallback = metrics::kFallbackFastRouteLocalFailure;
  };
  boost::asio::awaitable<NativeOutcome> native_local(const dialect::NativeLocal& native, bool streamed,
                                                     bool may_fall_back);

  AppStatePtr state_;
  const net::Headers& headers_;
  std::string_view route_;
  DialectAccess access_;
  struct Counted {
    std::string model;
    bool local = false;
    bool streamed = false;
    std::uint64_t input = 0;
    std::uint64_t output = 0;
    const net::Headers* rate_limits = nullptr;  // a remote answer's
  };
  void count(const Counted& counted);

  RequestTrace& trace();
  // Records the failure of a counted request; the error goes on.
  Error failed(Error error);
  std::optional<RequestTrace> trace_;
  std::optional<std::string> profile_;
  // The rate-limit headers of the last remote answer, recorded with its exchange.
  std::optional<std::pair<std::string, net::Headers>> rate_limits_;
};

// The models `profile` may use remotely: the models of the upstreams in its
// chain, or of every upstream without a profile (neither the local model
// nor the upstream named "local").
std::vector<std::string> remote_models_for(const Config& config, const std::optional<std::string>& profile);

}  // namespace qf
