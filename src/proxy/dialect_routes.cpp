/*
 * Binds paths and methods of the router to the Anthropic, Ollama and OpenAI endpoint functions.
 * Each registration pairs a route label with a DialectAccess, which says how a caller may identify
 * itself and whether its requests are counted. When a request arrives, the stored handler starts
 * serve(), which builds a DialectRouting for it and runs the endpoint function against that
 * object. Nothing is shared between requests but the application state, which the handlers hold
 * through their own shared pointers.
 */
#include "proxy/dialect_routes.hpp"

#include <string>

#include "anthropic/endpoints.hpp"
#include "anthropic/native.hpp"
#include "ollama/endpoints.hpp"
#include "proxy/dialect_routing.hpp"
#include "proxy/handlers.hpp"

namespace qf {
namespace {

// Today's prefix of the passthrough: clients pointed at http://<quillfen>/ollama.
constexpr std::string_view kOllamaPrefix = "/ollama";

// One routing object per request, alive for the whole exchange.
template <class F>
awaitable<net::Response> serve(AppStatePtr state, net::Request& request, std::string_view route,
                               DialectAccess access, F f) {
  // The object lives in this coroutine's frame, and `f` gets only a reference to it. The call must
  // therefore be awaited here: handing its awaitable back unawaited would destroy `routing` before
  // the endpoint ran.
  DialectRouting routing(state, request.headers, route, access);
  co_return co_await f(routing, request);
}

// `route` is kept as a view for as long as the handler exists, so it must name text with static
// lifetime, such as the path constants; a temporary string would dangle.
template <class F>
net::Handler dialect_handler(AppStatePtr state, std::string_view route, DialectAccess access, F f) {
  return [state = std::move(state), route, access, f](net::Request& request) {
    // serve() takes the state, route, access and `f` by value, so its frame has its own copies and
    // does not lean on this lambda's captures while it is suspended. Only `request` stays a
    // reference, which the caller must keep alive until the answer is there.
    return serve(state, request, route, access, f);
  };
}

// Ollama's clients may send no key at all (server.ollama_anonymous_profile).
constexpr DialectAccess kOllamaAccess{.anonymous = true, .key_header = {}, .counted = true};
// A bearer value in the authorization header is the only way in: no other key header, no anonymous
// profile.
constexpr DialectAccess kOpenAiAccess{.anonymous = false, .key_header = {}, .counted = true};
// The Anthropic clients send their key as x-api-key; token counting
// generates nothing and is not counted.
constexpr DialectAccess kMessagesAccess{.anonymous = false, .key_header = anthropic::kApiKeyHeader, .counted = true};
constexpr DialectAccess kCountTokensAccess{
    .anonymous = false, .key_header = anthropic::kApiKeyHeader, .counted = false};

// The prefix goes into the router's path only. The label given to dialect_handler stays without
// it, so a request under either prefix is logged under the same route.
void add_ollama(net::Router& router, const AppStatePtr& state, std::string_view prefix) {
  using ollama::Endpoint;
  const auto path = [prefix](std::string_view p) { return std::string(prefix) + std::string(p); };
  router.add(path(ollama::kChatPath), net::Methods::Post,
             dialect_handler(state, ollama::kChatPath, kOllamaAccess, [](dialect::ChatRouting& r, net::Request& q) {
               // Chat and generate share one implementation; the Endpoint value tells it which of
               // the two was called.
               return ollama::chat(r, q, Endpoint::Chat);
             }));
  router.add(path(ollama::kGeneratePath), net::Methods::Post,
             dialect_handler(state, ollama::kGeneratePath, kOllamaAccess, [](dialect::ChatRouting& r, net::Request& q) {
               return ollama::chat(r, q, Endpoint::Generate);
             }));
  router.add(path(ollama::kTagsPath), net::Methods::Get,
             dialect_handler(state, ollama::kTagsPath, kOllamaAccess, [](dialect::ChatRouting& r, net::Request& q) {
               return ollama::tags(r, q);
             }));
  router.add(path(ollama::kShowPath), net::Methods::Post,
             dialect_handler(state, ollama::kShowPath, kOllamaAccess, [](dialect::ChatRouting& r, net::Request& q) {
               return ollama::show(r, q);
             }));
  router.add(path(ollama::kPsPath), net::Methods::Get,
             dialect_handler(state, ollama::kPsPath, kOllamaAccess, [](dialect::ChatRouting& r, net::Request& q) {
               // Passed on by path; the same relay function serves the version route below.
               return ollama::relay(r, q, ollama::kPsPath);
             }));
  router.add(path(ollama::kVersionPath), net::Methods::Get,
             dialect_handler(state, ollama::kVersionPath, kOllamaAccess, [](dialect::ChatRouting& r, net::Request& q) {
               return ollama::relay(r, q, ollama::kVersionPath);
             }));
  router.add(path(ollama::kEmbedPath), net::Methods::Post,
             dialect_handler(state, ollama::kEmbedPath, kOllamaAccess, [](dialect::ChatRouting& r, net::Request& q) {
               // The two embedding routes share one function as well; the flag is true for
               // kEmbeddingsPath and false for kEmbedPath.
               return ollama::embed(r, q, false);
             }));
  router.add(path(ollama::kEmbeddingsPath), net::Methods::Post,
             dialect_handler(state, ollama::kEmbeddingsPath, kOllamaAccess, [](dialect::ChatRouting& r, net::Request& q) {
               return ollama::embed(r, q, true);
             }));
}

}  // namespace

// `state` is copied into every handler, so the caller's own pointer need not outlive this call.
void add_dialect_routes(net::Router& router, const AppStatePtr& state) {
  router.add(std::string(anthropic::kMessagesPath), net::Methods::Post,
             dialect_handler(state, anthropic::kMessagesPath, kMessagesAccess,
                             [](dialect::ChatRouting& r, net::Request& q) { return anthropic::messages(r, q); }));
  router.add(std::string(anthropic::kCountTokensPath), net::Methods::Post,
             dialect_handler(state, anthropic::kCountTokensPath, kCountTokensAccess,
                             [](dialect::ChatRouting& r, net::Request& q) { return anthropic::count_tokens(r, q); }));
  add_ollama(router, state, "");
  // Repeats the whole Ollama set, so a route added to add_ollama appears at the root and under the
  // prefix together.
  add_ollama(router, state, kOllamaPrefix);
  router.add(std::string(kEmbeddingsRoute), net::Methods::Post,
             dialect_handler(state, kEmbeddingsRoute, kOpenAiAccess, [](dialect::ChatRouting& r, net::Request& q) {
               return embeddings_handler(r, q);
             }));
  router.add(std::string(kCompletionsRoute), net::Methods::Post,
             dialect_handler(state, kCompletionsRoute, kOpenAiAccess, [](dialect::ChatRouting& r, net::Request& q) {
               return completions_handler(r, q);
             }));
}

}  // namespace qf
