#pragma once
// Where cached answers live. The cache above it builds the key and the stored
// bytes; a store only keeps opaque values under opaque keys until they expire.
//
// One store object serves every worker. Its coroutines run on the caller's
// executor (the worker's event loop) and never block it for long: a store
// that talks to a server keeps one connection per worker loop, and one that
// writes to disk hands slow work elsewhere.
//
// Stores fail open. A lookup that cannot be answered is an error, which the
// caller treats as a miss; a put that cannot be made reports false. Neither
// throws. The store counts and logs its own failures (at most once a minute),
// and never logs a key's or a value's bytes.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace qf::cache {

enum class LookupStatus { hit, miss, error };

struct Lookup {
  LookupStatus status = LookupStatus::miss;
  std::string value;  // the stored bytes, on a hit
};

class Store {
 public:
  virtual ~Store() = default;

  // The backend's name in metrics: "disk" or "redis".
  virtual std::string_view backend() const = 0;

  virtual boost::asio::awaitable<Lookup> get(std::string key) = 0;

  // Keeps value under key for ttl (at least one second). False when the
  // store failed; the request goes on either way.
  virtual boost::asio::awaitable<bool> put(std::string key, std::string value, std::chrono::seconds ttl) = 0;
};

}  // namespace qf::cache
