// The rewriter as a request coroutine uses it: the work runs on its own
// pool while the caller's event loop stays free, results are cached, and
// every image is counted.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <string>
#include <thread>

#include "image/data_url.hpp"
#include "image/fixtures.hpp"
#include "image/image_rewriter.hpp"

namespace qf::images {
namespace {

namespace asio = boost::asio;
namespace fx = qf::test::images;
using namespace std::chrono_literals;

// Runs `body` as a coroutine on a fresh io_context, bounded in time.
template <class Body>
void run_coroutine(Body body) {
  asio::io_context io;
  // An exception from the body is dropped by detached and leaves this false, just as running out
  // of time does, so the one check at the end covers both.
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await body();
    done = true;
  }, asio::detached);
  io.run_for(60s);
  // A failure here ends only this helper; the calling test still goes on to its own checks.
  ASSERT_TRUE(done);
}

// Five calls go through one rewriter: a first rewrite, the same input again, other settings, a
// plain URL and broken base64. The cache hit counts as a rewrite too, hence 5 seen and 3
// rewritten, with one kept image for each of the last two.
TEST(ImageRewriter, DataUrlRewrittenThenServedFromTheCache) {
  ImageRewriter rewriter;
  const std::string original = make_data_url("image/png", encode_base64(fx::screenshot_png()));
  run_coroutine([&]() -> asio::awaitable<void> {
    std::string first = original;
    // EXPECT and not ASSERT inside the coroutine: a fatal assertion expands to a plain return,
    // which a coroutine body cannot contain.
    EXPECT_TRUE(co_await rewriter.rewrite_data_url(first, {}, true));
    EXPECT_TRUE(first.starts_with("data:image/png;base64,"));
    EXPECT_LT(first.size(), original.size());
    std::string second = original;
    EXPECT_TRUE(co_await rewriter.rewrite_data_url(second, {}, true));
    EXPECT_EQ(second, first);
    // Other settings are another key.
    std::string third = original;
    EXPECT_TRUE(co_await rewriter.rewrite_data_url(third, ImageSettings{512, 75, true}, true));
    EXPECT_LT(third.size(), first.size());
    std::string elsewhere = "https://example.invalid/cat.png";
    EXPECT_FALSE(co_await rewriter.rewrite_data_url(elsewhere, {}, true));
    EXPECT_EQ(elsewhere, "https://example.invalid/cat.png");
    std::string broken = "data:image/png;base64,@@@@";
    EXPECT_FALSE(co_await rewriter.rewrite_data_url(broken, {}, true));
  });
  const auto f = rewriter.figures();
  EXPECT_EQ(f.seen, 5u);
  EXPECT_EQ(f.rewritten, 3u);
  EXPECT_EQ(f.cache_hits, 1u);
  EXPECT_EQ(f.kept[static_cast<std::size_t>(KeptReason::NotData)], 1u);
  EXPECT_EQ(f.kept[static_cast<std::size_t>(KeptReason::NotDecodable)], 1u);
  EXPECT_GT(f.bytes_before, f.bytes_after);
  // 1920x1080 to 1024x576, twice; then to 512x288.
  EXPECT_EQ(f.openai_tokens_saved, 2 * (1105 - 765) + (1105 - 255));
  // The cache hit saves its tokens again, so the first difference counts twice: 2 * 804 + 1393 =
  // 3001 here, and 2 * 340 + 850 = 1530 for the rule above, the number the metrics line below must
  // show.
  EXPECT_EQ(f.anthropic_tokens_saved, 2 * (1590 - 786) + (1590 - 197));

  std::string metrics;
  rewriter.write_metrics(metrics);
  for (const char* line : {"quillfen_images_seen_total 5", "quillfen_images_rewritten_total 3",
                           "quillfen_images_unchanged_total{reason=\"not_data\"} 1",
                           "quillfen_image_cache_hits_total 1",
                           "quillfen_image_tokens_saved_total{target=\"openai_tiled\"} 1530"}) {
    EXPECT_NE(metrics.find(line), std::string::npos) << line << "\n" << metrics;
  }
}

TEST(ImageRewriter, TheEventLoopRunsWhileAnImageIsWorked) {
  ImageRewriter rewriter;
  const auto photo = encode_base64(fx::photo_jpeg(3000, 2000));
  asio::io_context io;
  int ticks_during = 0;
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto image = co_await rewriter.rewrite_base64(photo, {}, false);
    EXPECT_TRUE(image.has_value());
    done = true;
  }, asio::detached);
  // A second task on the same single-threaded loop keeps getting turns.
  std::function<void()> tick = [&] {
    // Ends the chain once the image is done, so the loop runs out of work and run_for returns
    // before its limit.
    if (done) return;
    ++ticks_during;
    std::this_thread::sleep_for(1ms);
    asio::post(io, tick);
  };
  asio::post(io, tick);
  io.run_for(60s);
  ASSERT_TRUE(done);
  // Work done on the loop's own thread would hold the ticks back until done was set, and the count
  // would stay near zero.
  EXPECT_GT(ticks_during, 1);
}

TEST(ImageRewriter, Base64ListAsOllamaSendsIt) {
  ImageRewriter rewriter;
  // Each slot is handled on its own: an entry that is not base64 or is animated keeps its text and
  // its place, and does not stop the others.
  std::vector<std::string> list{encode_base64(fx::screenshot_png()), "not base64!", encode_base64(fx::animated_gif())};
  const auto before = list;
  run_coroutine([&]() -> asio::awaitable<void> { co_await rewriter.rewrite_base64_images(list, {}, true); });
  EXPECT_LT(list[0].size(), before[0].size());
  EXPECT_EQ(fx::probe(*decode_base64(list[0])).width, 1024);
  EXPECT_EQ(list[1], before[1]);
  EXPECT_EQ(list[2], before[2]);
  EXPECT_EQ(rewriter.figures().kept[static_cast<std::size_t>(KeptReason::Animated)], 1u);
}

TEST(ImageRewriter, AFullQueueSendsImagesOnUnchanged) {
  // These limits leave no room for the image, so it is counted as Busy and its text stays the
  // same.
  ImageRewriter rewriter(RewriterLimits{1, 0, 1024 * 1024});
  std::vector<std::string> list{encode_base64(fx::screenshot_png())};
  const auto before = list;
  run_coroutine([&]() -> asio::awaitable<void> { co_await rewriter.rewrite_base64_images(list, {}, true); });
  EXPECT_EQ(list, before);
  EXPECT_EQ(rewriter.figures().kept[static_cast<std::size_t>(KeptReason::Busy)], 1u);
  // Not remembered: the next time may find room.
  run_coroutine([&]() -> asio::awaitable<void> { co_await rewriter.rewrite_base64_images(list, {}, true); });
  // The list still holds the same image and the settings are the same, so a remembered Busy result
  // would show up as a hit.
  EXPECT_EQ(rewriter.figures().cache_hits, 0u);
}

// Three payloads of 1000 bytes make 3000, under the limit of 3072, yet inserting c must push
// something out: the test relies on the cache charging an entry more than its payload. The find
// before that insert refreshes a, so b is the oldest and goes.
TEST(ResultCache, BoundedInBytesLeastRecentlyUsedFirst) {
  ResultCache cache(3 * 1024);
  const auto entry = [](std::size_t size) {
    auto outcome = std::make_shared<ImageOutcome>();
    outcome->rewritten = true;
    outcome->bytes.assign(size, 'x');
    return outcome;
  };
  const auto a = ResultCache::key_of("a", {});
  const auto b = ResultCache::key_of("b", {});
  const auto c = ResultCache::key_of("c", {});
  // The key covers the settings as well as the bytes, so a result made for one size is not served
  // for another.
  EXPECT_NE(ResultCache::key_of("a", ImageSettings{512, 75, true}), a);
  cache.insert(a, entry(1000));
  cache.insert(b, entry(1000));
  EXPECT_NE(cache.find(a), nullptr);  // a is now the most recent
  cache.insert(c, entry(1000));
  EXPECT_NE(cache.find(a), nullptr);
  EXPECT_EQ(cache.find(b), nullptr);
  EXPECT_NE(cache.find(c), nullptr);
  EXPECT_LE(cache.bytes(), 3u * 1024);
  cache.insert(ResultCache::key_of("big", {}), entry(10000));
  // An entry larger than the whole budget is not stored, and a and c are not given up for it.
  EXPECT_EQ(cache.entries(), 2u);
}

}  // namespace
}  // namespace qf::images
