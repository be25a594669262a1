#pragma once
// The running service's answers to signals: SIGHUP reloads the configuration
// file, SIGTERM and SIGINT drain the service and end it.

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <filesystem>

#include "http/listener.hpp"
#include "proxy/server.hpp"

namespace qf::app {

// Runs `control` (which `signals` belongs to) until a graceful drain ended:
// the listener stops accepting at once, requests in flight get up to
// server.shutdown_grace_secs, then what still runs is cut. A second stop
// signal cuts at once. `file` is the configuration file found at start-up.
void serve_until_stopped(boost::asio::io_context& control, boost::asio::signal_set& signals, Server& server,
                         net::Listener& listener, const std::filesystem::path& file);

}  // namespace qf::app
