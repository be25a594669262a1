#pragma once
// A replacement for the remote step of the chat routing. A route whose
// remote upstream speaks another protocol (the Messages route towards an
// Anthropic upstream) keeps the shared decision and fallbacks and supplies
// the remote exchange itself; it records its own statistics.

#include <boost/asio/awaitable.hpp>

#include <functional>

#include "error/error.hpp"
#include "error/expected.hpp"
#include "http/http_message.hpp"

namespace qf {

using RemoteLeg = std::function<boost::asio::awaitable<Expected<net::Response, Error>>()>;

}  // namespace qf
