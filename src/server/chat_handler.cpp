// Placeholder until the chat completions path lands.
#include "server/handlers.hpp"

namespace qf {

awaitable<net::Response> chat_completions_handler(AppStatePtr, net::Request&) {
  co_return error_response(Error::text(ErrorKind::Routing, "chat completions are not available yet"));
}

}  // namespace qf
