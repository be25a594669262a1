#pragma once
// A store's failures, counted every time and logged at most once a minute:
// a broken disk or server must not flood the log with one line per request.

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <string_view>

namespace qf::cache {

inline constexpr std::string_view kCacheTarget = "quillfen::cache";

class FailureLog {
 public:
  static constexpr std::chrono::seconds kInterval{60};

  // Logs "<backend> cache store failed, skipping the cache: <cause>" (WARN)
  // unless a line went out within the interval. `cause` never holds a key's
  // or an answer's bytes. Any thread.
  void failed(std::string_view backend, std::string_view cause) {
    if (due()) write(backend, cause);
  }

  // The same, for a cause that costs a formatting to build: `cause()` runs
  // only for the line that goes out, not for each failure the interval hides.
  template <std::invocable Cause>
  void failed(std::string_view backend, Cause&& cause) {
    if (due()) write(backend, cause());
  }

 private:
  // Claims the line for this call; of several threads failing at once, one wins.
  bool due();
  static void write(std::string_view backend, std::string_view cause);

  std::atomic<std::int64_t> last_ns_{INT64_MIN};
};

}  // namespace qf::cache
