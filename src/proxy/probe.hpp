#pragma once
// The background reachability probe of a remote upstream: one TCP connection
// attempt to its HTTPS port, whose outcome is one log line.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace qf {

inline constexpr std::chrono::seconds kProbeTimeout{5};

// "host:443" from an upstream base URL: every leading "https://", then every
// leading "http://" removed, cut before the first "/". A port in the URL
// stays in the host part.
std::string probe_target(std::string_view base_url);

// Starts the probe of `target` (host:port) as a detached task on `executor`
// and returns at once.
void probe_upstream(const boost::asio::any_io_executor& executor, std::string target);

// The same on the executor of the calling coroutine; completes at once.
boost::asio::awaitable<void> probe_upstream(std::string target);

}  // namespace qf
