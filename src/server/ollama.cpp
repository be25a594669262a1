// Placeholder until the Ollama passthrough lands.
#include "server/handlers.hpp"

namespace qf {

namespace {
// Takes no parameters, so the suspended coroutine holds no reference to a request.
awaitable<net::Response> not_yet() {
  co_return error_response(Error::text(ErrorKind::Routing, "the Ollama passthrough is not available yet"));
}
}  // namespace

// Not a coroutine itself: it returns the awaitable of not_yet, whose body starts only when
// awaited.
awaitable<net::Response> ollama_ps_handler(AppStatePtr, net::Request&) { return not_yet(); }
awaitable<net::Response> ollama_tags_handler(AppStatePtr, net::Request&) { return not_yet(); }
awaitable<net::Response> ollama_show_handler(AppStatePtr, net::Request&) { return not_yet(); }

}  // namespace qf
