#include "proxy/dialect_routes.hpp"

#include <string>

#include "ollama/endpoints.hpp"
#include "proxy/dialect_routing.hpp"
#include "proxy/handlers.hpp"

namespace qf {
namespace {

// Today's prefix of the passthrough: clients pointed at http://<quillfen>/ollama.
constexpr std::string_view kOllamaPrefix = "/ollama";

// One routing object per request, alive for the whole exchange.
template <class F>
awaitable<net::Response> serve(AppStatePtr state, net::Request& request, std::string_view route, bool anonymous,
                               F f) {
  DialectRouting routing(state, request.headers, route, anonymous);
  co_return co_await f(routing, request);
}

template <class F>
net::Handler dialect_handler(AppStatePtr state, std::string_view route, bool anonymous, F f) {
  return [state = std::move(state), route, anonymous, f](net::Request& request) {
    return serve(state, request, route, anonymous, f);
  };
}

void add_ollama(net::Router& router, const AppStatePtr& state, std::string_view prefix) {
  using ollama::Endpoint;
  const auto path = [prefix](std::string_view p) { return std::string(prefix) + std::string(p); };
  router.add(path(ollama::kChatPath), net::Methods::Post,
             dialect_handler(state, ollama::kChatPath, true, [](dialect::ChatRouting& r, net::Request& q) {
               return ollama::chat(r, q, Endpoint::Chat);
             }));
  router.add(path(ollama::kGeneratePath), net::Methods::Post,
             dialect_handler(state, ollama::kGeneratePath, true, [](dialect::ChatRouting& r, net::Request& q) {
               return ollama::chat(r, q, Endpoint::Generate);
             }));
  router.add(path(ollama::kTagsPath), net::Methods::Get,
             dialect_handler(state, ollama::kTagsPath, true, [](dialect::ChatRouting& r, net::Request& q) {
               return ollama::tags(r, q);
             }));
  router.add(path(ollama::kShowPath), net::Methods::Post,
             dialect_handler(state, ollama::kShowPath, true, [](dialect::ChatRouting& r, net::Request& q) {
               return ollama::show(r, q);
             }));
  router.add(path(ollama::kPsPath), net::Methods::Get,
             dialect_handler(state, ollama::kPsPath, true, [](dialect::ChatRouting& r, net::Request& q) {
               return ollama::relay(r, q, ollama::kPsPath);
             }));
  router.add(path(ollama::kVersionPath), net::Methods::Get,
             dialect_handler(state, ollama::kVersionPath, true, [](dialect::ChatRouting& r, net::Request& q) {
               return ollama::relay(r, q, ollama::kVersionPath);
             }));
  router.add(path(ollama::kEmbedPath), net::Methods::Post,
             dialect_handler(state, ollama::kEmbedPath, true, [](dialect::ChatRouting& r, net::Request& q) {
               return ollama::embed(r, q, false);
             }));
  router.add(path(ollama::kEmbeddingsPath), net::Methods::Post,
             dialect_handler(state, ollama::kEmbeddingsPath, true, [](dialect::ChatRouting& r, net::Request& q) {
               return ollama::embed(r, q, true);
             }));
}

}  // namespace

void add_dialect_routes(net::Router& router, const AppStatePtr& state) {
  add_ollama(router, state, "");
  add_ollama(router, state, kOllamaPrefix);
  router.add(std::string(kEmbeddingsRoute), net::Methods::Post,
             dialect_handler(state, kEmbeddingsRoute, false, [](dialect::ChatRouting& r, net::Request& q) {
               return embeddings_handler(r, q);
             }));
  router.add(std::string(kCompletionsRoute), net::Methods::Post,
             dialect_handler(state, kCompletionsRoute, false, [](dialect::ChatRouting& r, net::Request& q) {
               return completions_handler(r, q);
             }));
}

}  // namespace qf
