#pragma once
// What a client dialect may ask of the chat routing. The dialect decodes its
// own request, translates it into a chat completion request, hands it here,
// and translates the answer back; the decision between the local server and
// the remote upstreams, their fallbacks, statistics and traces stay behind
// this interface. One object serves one request.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "error/expected.hpp"
#include "http/http_message.hpp"
#include "types/chat.hpp"

namespace qf::dialect {

// An accepted caller: what forwarding and the decision need of its key.
struct Caller {
  // The authorization value forwarded ("Bearer ..."), when there is one.
  std::optional<std::string> authorization;
  std::optional<std::string> profile;
  bool skip_intent_classification = false;
};

// A finished exchange that the chat routing did not carry out itself
// (embeddings, completions): recorded once, in one place.
struct SideExchange {
  std::string model;
  bool local = false;
  unsigned status = 0;
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
};

// How the dialect's request reads in the local server's own protocol, for a
// local server that speaks the dialect natively (an Ollama server).
struct NativeLocal {
  std::string path;  // e.g. "/api/chat"
  // The client's body naming `model` instead.
  std::function<std::string(const std::string& model)> body;
};

struct Routed {
  net::Response response;
  // The local server answered in the dialect's own protocol: nothing to
  // translate back.
  bool native = false;
};

class ChatRouting {
 public:
  virtual ~ChatRouting() = default;

  // Authentication against the key profiles (and the anonymous profile
  // where the route allows one); an accepted request is counted. A
  // rejection is logged and recorded here; the dialect renders the Error.
  virtual Expected<Caller, Error> accept(std::string_view model) = 0;
  // Authentication alone (model lists, show): nothing is counted.
  virtual Expected<Caller, Error> identify() = 0;
  // A request refused before acceptance (its body), logged and recorded.
  virtual void refused(unsigned status, std::string_view text) = 0;

  // The routing decision and its legs for `request` (its `stream` flag
  // chooses the streamed route). The result is the chat completion answer
  // as the servers gave it (a JSON body, or an event stream with usage
  // tapped), or an Upstream error. Headers the routing adds (route,
  // rate limits) are on the response. With `native`, a local step goes to a
  // local server that speaks the dialect in its own protocol.
  virtual boost::asio::awaitable<Expected<Routed, Error>> route(const Caller& caller,
                                                                types::ChatCompletionRequest request,
                                                                const NativeLocal* native = nullptr) = 0;

  // The local model server's native API: `method` on its base + `path`;
  // status and body as it answered.
  virtual boost::asio::awaitable<Expected<net::Response, Error>> local_native(std::string_view method,
                                                                              std::string_view path,
                                                                              std::optional<std::string> body) = 0;
  // The OpenAI-compatible endpoint `suffix` ("/embeddings") of the local
  // server (local model) or of the remote upstream chosen by model and
  // caller. Status and body as it answered; with `stream`, a 2xx answer's
  // event stream is relayed with its usage tapped and the request recorded
  // when it ends.
  virtual boost::asio::awaitable<Expected<net::Response, Error>> openai_endpoint(const Caller& caller,
                                                                                 std::string_view model,
                                                                                 std::string_view suffix,
                                                                                 std::string body,
                                                                                 bool stream = false) = 0;

  // The local model's name, and the remote models `caller` may use.
  virtual const std::string& local_model() const = 0;
  virtual std::vector<std::string> remote_models(const Caller& caller) const = 0;

  // Counts a side exchange in the statistics and metrics.
  virtual void record(const SideExchange& exchange) = 0;
  // What a translated stream calls when the upstream reports an error
  // inside it (a broken transfer is counted below the dialect). It may be
  // called after this object is gone.
  virtual std::function<void()> stream_error_counter() const = 0;
};

}  // namespace qf::dialect
