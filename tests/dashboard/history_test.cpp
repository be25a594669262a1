// The dashboard's history: buckets roll over with the clock, the recent
// requests keep their order, the document reads what was recorded, and a
// long synthetic run stays within the fixed memory.
#include <gtest/gtest.h>
#include <malloc.h>
#include <simdjson.h>

#include <memory>
#include <string>

#include "dashboard/document.hpp"
#include "dashboard/history.hpp"

namespace qf::dashboard {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// 2026-01-01T00:00:00Z, on a minute boundary.
const Clock::time_point kStart = Clock::time_point(std::chrono::seconds(1767225600));

// Feeds made-up request outcomes to a History at chosen times and reads them back, either as a
// snapshot or as the dashboard's JSON text. answer builds an outcome, and document takes a
// snapshot, builds the text and checks that it parses. Times are passed in both when recording and
// when building, so no test waits for the clock. The text checks search for exact fragments, so
// they also depend on key order and number format.
outcome::RequestOutcome answer(metrics::Route route, std::string_view model, std::uint64_t in, std::uint64_t out,
                               pricing::Money money = {}) {
  outcome::RequestOutcome o;
  o.route = route;
  o.requested_model = model;
  o.model = model;
  o.tokens_seen = true;
  o.input_tokens = in;
  o.output_tokens = out;
  o.status = 200;
  o.duration = 120ms;
  o.money = money;
  return o;
}

// The document, checked to be one valid JSON object.
std::string document(const History& history, Clock::time_point now, const DashboardFacts& facts = {}) {
  const auto snapshot = std::make_unique<HistorySnapshot>(history.snapshot());
  auto doc = build_dashboard_document(*snapshot, facts, now);
  // The parsed element refers to memory owned by the parser, so the parser has to live as long as
  // root is used.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  // EXPECT does not stop the helper, so the text is returned even when it fails to parse.
  EXPECT_EQ(parser.parse(doc).get(root), simdjson::SUCCESS) << doc;
  EXPECT_TRUE(root.is_object());
  return doc;
}

TEST(History, CountsTotalsBucketsAndRecentRequests) {
  auto history = std::make_unique<History>();
  // The money triple holds the cost, the saving and whether a price was known. Amounts count
  // millionths of a millionth of a dollar: 80'000'000 appears in the document as 0.00008.
  history->record_at(answer(metrics::kRouteLocal, "local-model", 20, 5, {0, 80'000'000, true}), kStart + 1s);
  history->record_at(answer(metrics::kRouteRemote, "gpt-4o", 100, 7, {256'000'000, 0, true}), kStart + 2s);
  // The third answer keeps the default money, which is unpriced, so its model must turn up in the
  // unpriced list. Its two failovers are counted separately, not as one request.
  auto failed = answer(metrics::kRouteRemote, "mystery", 0, 0);
  failed.status = 502;
  failed.result = metrics::kOutcomeUpstreamError;
  failed.fallbacks[static_cast<std::size_t>(metrics::kFallbackRemoteFailover)] = 2;
  history->record_at(failed, kStart + 3s);

  const auto snapshot = std::make_unique<HistorySnapshot>(history->snapshot());
  EXPECT_EQ(snapshot->total.local, 1u);
  EXPECT_EQ(snapshot->total.remote, 2u);
  EXPECT_EQ(snapshot->total.errors, 1u);
  // Tokens add input and output: 20 + 5 for the local answer, and 100 + 7 + 0 + 0 for the two
  // remote ones.
  EXPECT_EQ(snapshot->total.local_tokens, 25u);
  EXPECT_EQ(snapshot->total.remote_tokens, 107u);
  EXPECT_EQ(snapshot->total.cost, 256'000'000u);
  EXPECT_EQ(snapshot->total.saved, 80'000'000u);
  EXPECT_EQ(snapshot->fallbacks[static_cast<std::size_t>(metrics::kFallbackRemoteFailover)], 2u);
  // The indexes below are valid only if three entries exist. The snapshot runs from oldest to
  // newest, the reverse of the document.
  ASSERT_EQ(snapshot->recent_count, 3u);
  EXPECT_EQ(snapshot->recent[0].model.view(), "local-model");
  EXPECT_EQ(snapshot->recent[2].status, 502u);
  ASSERT_EQ(snapshot->unpriced_count, 1u);
  EXPECT_EQ(snapshot->unpriced[0].view(), "mystery");

  const auto doc = document(*history, kStart + 4s);
  // One request of three was local, and 25 tokens of 25 + 107 = 132, which gives 0.189.
  EXPECT_NE(doc.find(R"("local_share":{"requests":0.3333333333333333,"tokens":0.1893939393939394})"), std::string::npos)
      << doc;
  EXPECT_NE(doc.find(R"("since_start":{"cost_usd":0.000256,"errors":1,"local":1,"local_tokens":25,"refused":0,)"
                     R"("remote":2,"remote_tokens":107,"saved_usd":0.00008})"),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find(R"("remote_failover":2)"), std::string::npos);
  // Three requests give 0.3 per second, a rate over ten seconds rather than over the four that
  // have passed.
  EXPECT_NE(doc.find(R"("requests_per_second":0.3)"), std::string::npos) << doc;
  // Newest first; the unpriced answer has no money.
  EXPECT_NE(doc.find(R"("recent":[{"cost_usd":null,"fallback":true,"input_tokens":0,"latency_ms":120,"model":"mystery")"),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find(R"("unpriced":["mystery"],"unpriced_more":false)"), std::string::npos);
  // 120 ms falls in the bucket up to 128 ms.
  EXPECT_NE(doc.find(R"("remote":{"first_chunk_p50_ms":null,"first_chunk_p95_ms":null,"p50_ms":128.0,"p95_ms":128.0})"),
            std::string::npos)
      << doc;
}

TEST(History, OldBucketsLeaveTheWindows) {
  auto history = std::make_unique<History>();
  history->record_at(answer(metrics::kRouteRemote, "gpt-4o", 1, 1, {1'000'000'000'000, 0, true}), kStart);
  // Two hours later only the totals still hold the first request.
  history->record_at(answer(metrics::kRouteRemote, "gpt-4o", 1, 1, {1'000'000'000'000, 0, true}), kStart + 2h);
  // Each request costs one dollar. The hour then shows 1.0, because the first request is two hours
  // old, while the total since the start shows 2.0.
  const auto doc = document(*history, kStart + 2h + 1s);
  EXPECT_NE(doc.find(R"("hour":{"cost_usd":1.0,)"), std::string::npos) << doc;
  EXPECT_NE(doc.find(R"("since_start":{"cost_usd":2.0,)"), std::string::npos) << doc;
}

TEST(History, RecentRequestsKeepTheLastFiftyInOrder) {
  auto history = std::make_unique<History>();
  for (int i = 0; i < 120; ++i) {
    history->record_at(answer(metrics::kRouteLocal, "m" + std::to_string(i), 1, 1), kStart + std::chrono::seconds(i));
  }
  const auto snapshot = std::make_unique<HistorySnapshot>(history->snapshot());
  ASSERT_EQ(snapshot->recent_count, kRecentRequests);
  for (std::size_t i = 0; i < kRecentRequests; ++i) {
    // Of the requests m0 to m119 the last fifty remain, so the oldest kept is 120 - 50 = 70 and
    // entry i is m(70 + i).
    EXPECT_EQ(snapshot->recent[i].model.view(), "m" + std::to_string(70 + i));
  }
}

TEST(History, StaysWithinItsMemoryAfterALongRun) {
  auto history = std::make_unique<History>();
  const std::string long_name(300, 'x');
  // The history and the long name are allocated before this reading, so neither counts as growth.
  // mallinfo2 is a glibc call, and uordblks is the number of bytes in use.
  const auto before = mallinfo2().uordblks;
  // Six simulated hours, a request every 50 ms, every model name new and
  // longer than kept, a quarter of them unpriced.
  const std::size_t requests = 6 * 3600 * 20;
  std::string model;
  for (std::size_t i = 0; i < requests; ++i) {
    // The number comes first so that names still differ after they are cut; at the end it would be
    // cut off and all names would look the same.
    model = std::to_string(i) + long_name;
    // Unpriced requests are those with i divisible by 4. That makes 108000 of the 432000, each
    // with a new name, far more than the list of unpriced models can keep.
    const bool priced = i % 4 != 0;
    auto o = answer(i % 2 ? metrics::kRouteLocal : metrics::kRouteRemote, model, i % 1000, i % 100,
                    {priced ? 5u : 0u, priced ? 7u : 0u, priced});
    o.first_chunk = std::chrono::milliseconds(i % 5000);
    history->record_at(o, kStart + std::chrono::milliseconds(50 * i));
  }
  // Read this before the snapshot and the document are made, since both allocate. The 1024 bytes
  // leave room for the buffer of `model`, which holds 300 letters and up to six digits.
  const auto after = mallinfo2().uordblks;
  // `model` is the only growth: the history itself allocated nothing.
  EXPECT_LE(after, before + 1024);
  EXPECT_LE(sizeof(History), 80u * 1024);
  const auto snapshot = std::make_unique<HistorySnapshot>(history->snapshot());
  EXPECT_EQ(snapshot->total.local + snapshot->total.remote, requests);
  // The list stops at its limit, and the flag records that further names were left out.
  EXPECT_EQ(snapshot->unpriced_count, kMaxUnpricedModels);
  EXPECT_TRUE(snapshot->unpriced_more);
  // The names are plain ASCII, so the cut falls exactly on the limit with no partial character to
  // drop.
  EXPECT_EQ(snapshot->recent[kRecentRequests - 1].model.view().size(), kMaxModelBytes);
  // The last hour holds its 72000 requests and nothing older.
  const auto doc = document(*history, kStart + std::chrono::milliseconds(50 * (requests - 1)));
  EXPECT_NE(doc.find(R"("hour":{)"), std::string::npos);
}

TEST(History, DocumentListsTargetsAndEmptyWindows) {
  History history;
  DashboardFacts facts;
  // The first target leaves its optional fields unset, and they have to appear as null. The second
  // sets up to false, which must stay distinct from null, and has quotes in its name to show the
  // escaping.
  facts.targets.push_back({"default", "https://api.example/v1", false, std::nullopt, std::nullopt, std::nullopt});
  facts.targets.push_back({"gpu \"1\"", "http://127.0.0.1:9", true, false, 3, 12.5});
  facts.uptime_secs = 42;
  const auto doc = document(history, kStart, facts);
  EXPECT_NE(doc.find(R"("targets":[{"cooldown_s":null,"in_flight":null,"kind":"remote","name":"default","up":null,)"
                     R"("url":"https://api.example/v1"},{"cooldown_s":12.5,"in_flight":3,"kind":"local",)"
                     R"("name":"gpu \"1\"","up":false,"url":"http://127.0.0.1:9"}])"),
            std::string::npos)
      << doc;
  // With no requests there is nothing to divide by, so the shares are null rather than 0.
  EXPECT_NE(doc.find(R"("local_share":{"requests":null,"tokens":null})"), std::string::npos);
  EXPECT_NE(doc.find(R"("recent":[])"), std::string::npos);
  EXPECT_NE(doc.find(R"("uptime_s":42.0})"), std::string::npos);
}

TEST(History, LatencyBucketsAreTheFirstBoundAtOrAbove) {
  // Bounds are inclusive: a duration equal to a bound stays in that bucket, and one microsecond
  // more moves to the next. The loop leaves out the last bucket, which takes everything above the
  // final bound, such as the 1000 hours below.
  for (std::size_t b = 0; b + 1 < kLatencyBuckets; ++b) {
    const auto bound = std::chrono::microseconds(latency_bound_us(b));
    EXPECT_EQ(latency_bucket(bound), b);
    EXPECT_EQ(latency_bucket(bound + 1us), b + 1);
  }
  EXPECT_EQ(latency_bucket(0ns), 0u);
  // A negative duration counts in the first bucket and must not wrap to a huge index.
  EXPECT_EQ(latency_bucket(-5ms), 0u);
  EXPECT_EQ(latency_bucket(std::chrono::hours(1000)), kLatencyBuckets - 1);
}

TEST(History, NamesAreCutAtACharacterBoundary) {
  ShortName name;
  // 63 ASCII bytes, then a two-byte character that would straddle the cut.
  name.assign(std::string(63, 'a') + "\xC3\xA9" + "tail");
  // The whole two-byte character is dropped. Keeping its first byte alone would leave invalid
  // UTF-8 in the name.
  EXPECT_EQ(name.view(), std::string(63, 'a'));
}

}  // namespace
}  // namespace qf::dashboard

namespace qf::dashboard {
namespace {

TEST(History, CacheHitRateCountsHitsAmongLookups) {
  auto history = std::make_unique<History>();
  EXPECT_NE(document(*history, kStart).find(R"("cache_hit_rate":{"hour":null,"since_start":null})"), std::string::npos);
  // Three hits and one miss make four lookups, so the rate is 3 / 4 = 0.75. Bypass and None are
  // not lookups; counting all six would give 0.5.
  const outcome::CacheUse uses[] = {outcome::CacheUse::Hit, outcome::CacheUse::Miss, outcome::CacheUse::Hit,
                                    outcome::CacheUse::Hit, outcome::CacheUse::Bypass, outcome::CacheUse::None};
  for (const auto use : uses) {
    auto o = answer(metrics::kRouteRemote, "gpt-4o", 1, 1);
    o.cache = use;
    history->record_at(o, kStart + 1s);
  }
  const auto doc = document(*history, kStart + 2s);
  EXPECT_NE(doc.find(R"("cache_hit_rate":{"hour":0.75,"since_start":0.75})"), std::string::npos) << doc;
}

}  // namespace
}  // namespace qf::dashboard
