#pragma once
// The image stage as a request sees it: rewrites run on a small pool of
// threads of their own while the request's coroutine waits without holding
// its event loop; results are cached; every image is counted for /metrics.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image/image_codec.hpp"
#include "image/result_cache.hpp"

namespace qf::images {

struct RewriterLimits {
  std::size_t threads = 2;
  // Images waiting or being worked; beyond it an image goes on unchanged.
  std::size_t max_queued = 64;
  std::size_t cache_bytes = 64 * 1024 * 1024;
};

// A rewritten base64 image.
struct Base64Image {
  std::string media_type;
  std::string base64;
};

struct Rewrite {
  SharedOutcome outcome;
  bool cache_hit = false;
};

// Sums since start, as /metrics shows them.
struct ImageFigures {
  std::uint64_t seen = 0;
  std::uint64_t rewritten = 0;
  std::array<std::uint64_t, kKeptReasons> kept{};
  std::uint64_t bytes_before = 0;
  std::uint64_t bytes_after = 0;
  std::uint64_t openai_tokens_saved = 0;
  std::uint64_t anthropic_tokens_saved = 0;
  std::uint64_t cache_hits = 0;
};

class ImageRewriter {
 public:
  explicit ImageRewriter(RewriterLimits limits = {});
  ~ImageRewriter();
  ImageRewriter(const ImageRewriter&) = delete;
  ImageRewriter& operator=(const ImageRewriter&) = delete;

  // The outcome for `original`, from the cache (when `use_cache`) or the pool.
  // Not counted: the callers below count what they hand on.
  boost::asio::awaitable<Rewrite> rewrite(std::string_view original, ImageSettings settings, bool use_cache);

  // One base64 image (no data: prefix): the new one, or nothing when it
  // goes on as it came (bad base64 and undecodable images included). Counted.
  boost::asio::awaitable<std::optional<Base64Image>> rewrite_base64(std::string_view base64, ImageSettings settings,
                                                                   bool use_cache);

  // A data: URL rewritten in place (its media type follows the new format);
  // any other URL is left as it is and counted as not data. Whether it changed.
  boost::asio::awaitable<bool> rewrite_data_url(std::string& url, ImageSettings settings, bool use_cache);

  // A list of bare base64 images (as Ollama's `images` carries them),
  // rewritten in place.
  boost::asio::awaitable<void> rewrite_base64_images(std::vector<std::string>& images, ImageSettings settings,
                                                    bool use_cache);

  ImageFigures figures() const;
  // The Prometheus families of the figures.
  void write_metrics(std::string& out) const;

 private:
  void count(const ImageOutcome& outcome, std::size_t original_bytes, bool cache_hit);
  void count_kept(KeptReason reason, std::size_t original_bytes);

  RewriterLimits limits_;
  boost::asio::thread_pool pool_;
  ResultCache cache_;
  std::atomic<std::size_t> queued_{0};

  std::atomic<std::uint64_t> seen_{0};
  std::atomic<std::uint64_t> rewritten_{0};
  std::array<std::atomic<std::uint64_t>, kKeptReasons> kept_{};
  std::atomic<std::uint64_t> bytes_before_{0};
  std::atomic<std::uint64_t> bytes_after_{0};
  std::atomic<std::uint64_t> openai_saved_{0};
  std::atomic<std::uint64_t> anthropic_saved_{0};
  std::atomic<std::uint64_t> cache_hits_{0};
};

}  // namespace qf::images
