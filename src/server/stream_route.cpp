// Placeholder until the streamed route lands.
#include "server/stream_route.hpp"

namespace qf {

boost::asio::awaitable<Expected<net::Response, Error>> stream_chat_completions(
    AppStatePtr, types::ChatCompletionRequest, std::optional<std::string>, bool) {
  co_return unexpected(Error::upstream("streamed chat completions are not available yet"));
}

}  // namespace qf
