#pragma once
// What a client dialect may ask of the chat routing. The dialect decodes its
// own request, translates it into a chat completion request, hands it here,
// and translates the answer back; a dialect that some upstreams speak
// natively hands its body as it came too, with its translations, and gets
// the answer in its protocol whoever gave it. The decision between the local
// server and the remote upstreams, their fallbacks, statistics and traces
// stay behind this interface. One object serves one request.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "error/expected.hpp"
#include "http/http_message.hpp"
#include "log/logging.hpp"
#include "types/chat.hpp"
#include "types/json_value.hpp"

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

// A base64 image inside a native body, for the image stage to shrink in place.
struct NativeImage {
  std::string* media_type;
  std::string* data;
};

// A dialect whose protocol some remote upstreams speak natively (the
// Messages API at upstreams with `api: anthropic`): the request in that
// protocol, and how answers read in it. The routing chooses the targets and
// fallbacks and which form each is sent; the dialect only translates.
struct NativeRemote {
  // The `api:` value of the upstreams that speak the dialect.
  std::string_view api;
  // Appended to such an upstream's URL ("/messages").
  std::string_view path;
  // The client's body as it came; the routing names the model it sends it to.
  std::string body;
  // The client's end-to-end headers (net::end_to_end_headers), passed on.
  net::Headers client_headers;
  // The header that carries the key to such an upstream, as it is; and
  // headers sent when the client's do not have them (a protocol version).
  std::string_view key_header;
  net::Headers default_headers;
  // A non-2xx answer of such an upstream, as the client gets it.
  net::Response (*error_answer)(unsigned status, std::string_view body, const net::Headers& upstream) = nullptr;
  // A failure to reach or read any server, as the client gets it.
  net::Response (*failure_answer)(const Error& error) = nullptr;
  // A chat completion answer (a JSON body or an event stream, any status) in
  // the dialect's protocol; `model` names the fallback model that answered,
  // empty for the one asked for.
  std::function<boost::asio::awaitable<net::Response>(net::Response chat_answer, std::string model)> from_chat;
  // The base64 images of the parsed body; without, its images stay as sent.
  std::function<std::vector<NativeImage>(types::JsonValue& body)> images;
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

  // The routing decision and its legs for a request whose protocol some
  // remote upstreams speak (see NativeRemote): `native` goes as it is where
  // the chosen upstream, or a fallback, speaks it, and `request` everywhere
  // else, the local server included. The answer always reads in the
  // dialect's protocol, errors included, with the routing's headers.
  virtual boost::asio::awaitable<net::Response> route_native(const Caller& caller,
                                                             types::ChatCompletionRequest request,
                                                             NativeRemote native) = 0;
  // Whether `model`'s upstream for `caller` speaks the protocol the `api:`
  // value names.
  virtual bool speaks(const Caller& caller, std::string_view model, std::string_view api) const = 0;
  // `native.body` as it is to `model`'s upstream, which speaks `native.api`,
  // at `native.path`: no fallback and nothing counted (token counting).
  virtual boost::asio::awaitable<Expected<net::Response, Error>> forward_native(const Caller& caller,
                                                                                std::string_view model,
                                                                                NativeRemote native) = 0;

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

  // The fields of the request's log lines (its id, the route once decided),
  // for the dialect's own.
  virtual log::Fields log_fields() = 0;
  // Counts a side exchange in the statistics and metrics.
  virtual void record(const SideExchange& exchange) = 0;
  // What a translated stream calls when the upstream reports an error
  // inside it (a broken transfer is counted below the dialect). It may be
  // called after this object is gone.
  virtual std::function<void()> stream_error_counter() const = 0;
};

}  // namespace qf::dialect
