/*
 * Takes a request's images from base64 text to rewritten base64 and counts what became of them.
 * Data URLs and image lists both pass through rewrite_base64, which decodes, awaits rewrite and
 * then counts the outcome. rewrite asks the cache first and otherwise hands the work to the thread
 * pool, with queued_ limiting how many images may be there at once. The counters are atomics that
 * concurrent requests share.
 */
#include "image/image_rewriter.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>

#include "image/data_url.hpp"
#include "image/image_tokens.hpp"
#include "metrics/exposition.hpp"

namespace qf::images {
namespace asio = boost::asio;
namespace {

// Metric names and label values identify the time series, so changing one starts a new series for
// whoever reads them.
constexpr std::string_view kSeenName = "quillfen_images_seen_total";
constexpr std::string_view kSeenHelp = "Images found in requests on their way to an upstream, data URLs or not.";
constexpr std::string_view kRewrittenName = "quillfen_images_rewritten_total";
constexpr std::string_view kRewrittenHelp = "Images sent on shrunk or re-encoded.";
constexpr std::string_view kKeptName = "quillfen_images_unchanged_total";
constexpr std::string_view kKeptHelp = "Images sent on as they came, by reason.";
constexpr std::string_view kBytesName = "quillfen_image_bytes_total";
constexpr std::string_view kBytesHelp = "Decoded image bytes of the data-URL images seen, before and after the rewrite.";
constexpr std::string_view kSavedName = "quillfen_image_tokens_saved_total";
constexpr std::string_view kSavedHelp =
    "Estimated image tokens saved by the rewrites under each target kind's pricing rule (2025): openai_tiled "
    "(170 per 512-px tile + 85) or anthropic_pixels (w*h/750); alternatives, not to be added.";
constexpr std::string_view kCacheName = "quillfen_image_cache_hits_total";
constexpr std::string_view kCacheHelp = "Images whose outcome came from the result cache.";
constexpr std::string_view kCounter = "counter";
constexpr std::string_view kReasonLabel = "reason";
constexpr std::string_view kStageLabel = "stage";
constexpr std::string_view kTargetLabel = "target";
constexpr std::string_view kBefore = "before";
constexpr std::string_view kAfter = "after";
constexpr std::string_view kOpenAiTiled = "openai_tiled";
constexpr std::string_view kAnthropicPixels = "anthropic_pixels";

// Runs `work` on `pool` and resumes the awaiting coroutine on its own
// executor with the result; the caller's event loop runs other work meanwhile.
template <class Result, class Work>
asio::awaitable<Result> on_pool(asio::thread_pool& pool, Work work) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
      [&pool](auto handler, Work work) {
        // The guard keeps the coroutine's executor supplied with work. Without it, an event loop
        // with nothing else to do could stop running before the pool answers.
        auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool, [handler = std::move(handler), guard = std::move(guard), work = std::move(work)]() mutable {
          // work() is evaluated here, on the pool thread; the outer post then delivers its result
          // through the handler's own executor. The guard is released only after that, so there is
          // no gap in which the loop looks idle.
          asio::post(asio::append(std::move(handler), work()));
          guard.reset();
        });
      },
      asio::use_awaitable, std::move(work));
}

// Relaxed order is enough: each counter stands alone and no other data is published through it.
std::uint64_t load(const std::atomic<std::uint64_t>& value) { return value.load(std::memory_order_relaxed); }
void add(std::atomic<std::uint64_t>& value, std::uint64_t amount) {
  value.fetch_add(amount, std::memory_order_relaxed);
}

}  // namespace

// A pool of zero threads would never run what is posted to it, so at least one is started.
ImageRewriter::ImageRewriter(RewriterLimits limits)
    : limits_(limits), pool_(std::max<std::size_t>(limits.threads, 1)), cache_(limits.cache_bytes) {}

// Waits for the work already posted before any member is destroyed.
ImageRewriter::~ImageRewriter() { pool_.join(); }

// `original` is only a view: the caller must keep its bytes alive until this completes. Two
// requests that miss on the same image at the same time both do the work, and the later insert
// replaces the earlier.
asio::awaitable<Rewrite> ImageRewriter::rewrite(std::string_view original, ImageSettings settings, bool use_cache) {
  std::string key;
  if (use_cache) {
    key = ResultCache::key_of(original, settings);
    // A hit takes no queue slot, so cached images are answered even while the queue is full.
    if (auto hit = cache_.find(key)) co_return Rewrite{std::move(hit), true};
  }
  // fetch_add returns the count before this image: with max_queued at 64, the 65th sees 64 and
  // gives its slot back. Adding before comparing keeps two requests from both claiming the last
  // slot.
  if (queued_.fetch_add(1, std::memory_order_relaxed) >= limits_.max_queued) {
    queued_.fetch_sub(1, std::memory_order_relaxed);
    auto busy = std::make_shared<ImageOutcome>();
    busy->kept = KeptReason::Busy;
    co_return Rewrite{std::move(busy), false};
  }
  // The bytes stay alive in the awaiting frame until the pool answers.
  auto outcome = co_await on_pool<SharedOutcome>(
      pool_, [original, settings] { return std::make_shared<const ImageOutcome>(rewrite_image(original, settings)); });
  queued_.fetch_sub(1, std::memory_order_relaxed);
  // Only what the image is (not a full queue) is worth remembering.
  if (use_cache) cache_.insert(key, outcome);
  co_return Rewrite{std::move(outcome), false};
}

asio::awaitable<std::optional<Base64Image>> ImageRewriter::rewrite_base64(std::string_view base64,
                                                                          ImageSettings settings, bool use_cache) {
  auto original = decode_base64(base64);
  if (!original) {
    // Without decoded bytes the size is estimated at three bytes per four characters, so 1000
    // characters count as 750.
    count_kept(KeptReason::NotDecodable, base64.size() / 4 * 3);
    co_return std::nullopt;
  }
  // `original` lives in this coroutine's frame, which is what keeps the bytes valid while the pool
  // reads them.
  const auto [outcome, hit] = co_await rewrite(*original, settings, use_cache);
  // Counted before the check below, so that kept images enter the figures too.
  count(*outcome, original->size(), hit);
  if (!outcome->rewritten) co_return std::nullopt;
  co_return Base64Image{outcome->media_type, encode_base64(outcome->bytes)};
}

asio::awaitable<bool> ImageRewriter::rewrite_data_url(std::string& url, ImageSettings settings, bool use_cache) {
  const auto parsed = parse_data_url(url);
  if (!parsed) {
    count_kept(KeptReason::NotData, 0);
    co_return false;
  }
  // parsed->data points into `url`, so the string may be replaced only after this has finished. By
  // then `image` owns its own text.
  auto image = co_await rewrite_base64(parsed->data, settings, use_cache);
  if (!image) co_return false;
  url = make_data_url(image->media_type, image->base64);
  co_return true;
}

asio::awaitable<void> ImageRewriter::rewrite_base64_images(std::vector<std::string>& images, ImageSettings settings,
                                                           bool use_cache) {
  // One image at a time: a list never holds more than one queue slot, and a kept image leaves its
  // element untouched.
  for (auto& image : images) {
    if (auto rewritten = co_await rewrite_base64(image, settings, use_cache)) image = std::move(rewritten->base64);
  }
}

// A cache hit is counted on top of the usual figures, not instead of them; seen_ therefore grows
// by one for each image, rewritten or kept.
void ImageRewriter::count(const ImageOutcome& outcome, std::size_t original_bytes, bool cache_hit) {
  if (cache_hit) add(cache_hits_, 1);
  if (!outcome.rewritten) {
    count_kept(outcome.kept, original_bytes);
    return;
  }
  add(seen_, 1);
  add(rewritten_, 1);
  add(bytes_before_, original_bytes);
  add(bytes_after_, outcome.bytes.size());
  // The figures are unsigned, so a plain subtraction would wrap if the estimate rose. From 2048 ×
  // 2048 to 1024 × 1024, the tiled rule gives 765 both times and saves 0, while the pixel rule
  // goes from 1590 to 1398 and saves 192.
  const auto saved = [](std::uint64_t before, std::uint64_t after) { return before > after ? before - after : 0; };
  add(openai_saved_, saved(openai_tiled_tokens(outcome.width_before, outcome.height_before),
                           openai_tiled_tokens(outcome.width_after, outcome.height_after)));
  add(anthropic_saved_, saved(anthropic_pixel_tokens(outcome.width_before, outcome.height_before),
                              anthropic_pixel_tokens(outcome.width_after, outcome.height_after)));
}

// The enum value is the array index, so the reasons must stay contiguous from zero and
// kKeptReasons must match their number. Adding the same size to both byte sums leaves their
// difference to the rewrites alone.
void ImageRewriter::count_kept(KeptReason reason, std::size_t original_bytes) {
  add(seen_, 1);
  add(kept_[static_cast<std::size_t>(reason)], 1);
  add(bytes_before_, original_bytes);
  add(bytes_after_, original_bytes);
}

// Each counter is read on its own, so a snapshot taken during a count may show an image in seen
// but not yet in rewritten or kept.
ImageFigures ImageRewriter::figures() const {
  ImageFigures f;
  f.seen = load(seen_);
  f.rewritten = load(rewritten_);
  for (std::size_t i = 0; i < kKeptReasons; ++i) f.kept[i] = load(kept_[i]);
  f.bytes_before = load(bytes_before_);
  f.bytes_after = load(bytes_after_);
  f.openai_tokens_saved = load(openai_saved_);
  f.anthropic_tokens_saved = load(anthropic_saved_);
  f.cache_hits = load(cache_hits_);
  return f;
}

void ImageRewriter::write_metrics(std::string& out) const {
  const auto f = figures();
  const auto plain = [](std::uint64_t value) { return std::vector<metrics::Sample>{{{}, static_cast<double>(value)}}; };
  const auto labelled = [](std::string_view label, std::string_view value, std::uint64_t figure) {
    return metrics::Sample{{{std::string(label), std::string(value)}}, static_cast<double>(figure)};
  };
  metrics::write_family(kSeenName, kSeenHelp, kCounter, plain(f.seen), out);
  metrics::write_family(kRewrittenName, kRewrittenHelp, kCounter, plain(f.rewritten), out);
  std::vector<metrics::Sample> kept;
  // Reasons still at zero are written too, so each series exists from the first scrape.
  for (std::size_t i = 0; i < kKeptReasons; ++i) {
    kept.push_back(labelled(kReasonLabel, kept_reason_text(static_cast<KeptReason>(i)), f.kept[i]));
  }
  metrics::write_family(kKeptName, kKeptHelp, kCounter, kept, out);
  metrics::write_family(kBytesName, kBytesHelp, kCounter,
                        {labelled(kStageLabel, kBefore, f.bytes_before), labelled(kStageLabel, kAfter, f.bytes_after)},
                        out);
  metrics::write_family(kSavedName, kSavedHelp, kCounter,
                        {labelled(kTargetLabel, kOpenAiTiled, f.openai_tokens_saved),
                         labelled(kTargetLabel, kAnthropicPixels, f.anthropic_tokens_saved)},
                        out);
  metrics::write_family(kCacheName, kCacheHelp, kCounter, plain(f.cache_hits), out);
}

}  // namespace qf::images
