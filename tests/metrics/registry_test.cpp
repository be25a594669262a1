// The registry and its exposition: layout of each type, escaping, the label
// cap, interned ids, and shards summed across threads.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "metrics/exposition.hpp"
#include "metrics/registry.hpp"
#include "metrics/service_metrics.hpp"

namespace qf::metrics {
namespace {

std::string exposition(const Registry& registry) {
  std::string out;
  write_registry(registry, out);
  return out;
}

TEST(Registry, WritesEachTypeInTheTextFormat) {
  Registry registry;
  auto& requests = registry.add({"q_requests_total", "Requests.", Kind::Counter, {"route"}});
  auto& active = registry.add({"q_active", "Active.", Kind::Gauge});
  // The last number divides what is written: the bounds 10 and 20 appear as 0.1 and 0.2, and the
  // observed sum 325 as 3.25. Observations are made in the undivided unit.
  auto& latency = registry.add({"q_latency_seconds", "Latency.", Kind::Histogram, {}, {10, 20}, 100.0});
  // The series for "b" is made first but written second, as series come out ordered by label
  // value. Families keep the order in which they were added.
  requests.at({"b"}).add(2);
  requests.at({"a"}).add();
  active.unlabelled().add(3);
  active.unlabelled().sub();
  latency.unlabelled().observe(5);
  // A value equal to a bound belongs to that bucket. Buckets are cumulative, so 5, 20 and 300 give
  // the counts 1, 2 and 3.
  latency.unlabelled().observe(20);
  latency.unlabelled().observe(300);
  EXPECT_EQ(exposition(registry),
            "# HELP q_requests_total Requests.\n"
            "# TYPE q_requests_total counter\n"
            "q_requests_total{route=\"a\"} 1\n"
            "q_requests_total{route=\"b\"} 2\n"
            "# HELP q_active Active.\n"
            "# TYPE q_active gauge\n"
            "q_active 2\n"
            "# HELP q_latency_seconds Latency.\n"
            "# TYPE q_latency_seconds histogram\n"
            "q_latency_seconds_bucket{le=\"0.1\"} 1\n"
            "q_latency_seconds_bucket{le=\"0.2\"} 2\n"
            "q_latency_seconds_bucket{le=\"+Inf\"} 3\n"
            "q_latency_seconds_sum 3.25\n"
            "q_latency_seconds_count 3\n");
}

TEST(Registry, EscapesAndCleansLabelValues) {
  Registry registry;
  auto& family = registry.add({"q_total", "T.", Kind::Counter, {"model"}});
  family.at({"a\\b\"c\nd"}).add();
  // The byte ff is not valid UTF-8, so the expected text has the replacement character EF BF BD in
  // its place.
  family.at({std::string_view("x\xff" "y", 3)}).add();
  family.at({std::string(400, 'm')}).add();
  const auto text = exposition(registry);
  EXPECT_NE(text.find(R"(q_total{model="a\\b\"c\nd"} 1)"), std::string::npos) << text;
  EXPECT_NE(text.find("q_total{model=\"x\xEF\xBF\xBDy\"} 1"), std::string::npos) << text;
  // The closing quote directly after the last "m" shows that the value is cut at the limit with no
  // mark added.
  EXPECT_NE(text.find("q_total{model=\"" + std::string(kMaxLabelValueBytes, 'm') + "\"} 1"), std::string::npos);
}

TEST(Registry, FoldsValuesPastTheCapIntoOther) {
  Registry registry(2);
  auto& family = registry.add({"q_total", "T.", Kind::Counter, {"model", "route"}});
  // With a cap of 2, "a" and "b" take the places, and "c" and "d" are both counted under "other",
  // which makes 2. The second "a" still finds its own series. The route value is counted against
  // its own label, so it takes no place from the models.
  for (const char* model : {"a", "b", "c", "d", "a"}) family.at({model, "local"}).add();
  const auto text = exposition(registry);
  EXPECT_NE(text.find(R"(q_total{model="a",route="local"} 2)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(q_total{model="b",route="local"} 1)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(q_total{model="other",route="local"} 2)"), std::string::npos) << text;
}

TEST(Registry, FamiliesWithALabelShareItsValuesAndCap) {
  // The cap holds for each label name across the whole registry, not for each family.
  Registry registry(2);
  auto& tokens = registry.add({"q_tokens_total", "T.", Kind::Counter, {"model"}});
  auto& errors = registry.add({"q_errors_total", "E.", Kind::Counter, {"route", "model"}});
  const LabelId a = tokens.label_id(0, "a");
  // The first argument is the label's position in its family: "model" is at 0 in one family and at
  // 1 in the other, yet the id is the same.
  EXPECT_EQ(errors.label_id(1, "a"), a);
  // Compares addresses: lookup by id and by text must reach one and the same series, or its count
  // would be split.
  EXPECT_EQ(&tokens.at({a}), &tokens.at({"a"}));
  // A model literally called "other" is the folded series, and takes no place.
  EXPECT_EQ(tokens.label_id(0, "other"), LabelDictionary::kOther);
  // Takes the second and last place, so "c" is folded in the other family too, although that
  // family has not seen "b".
  tokens.label_id(0, "b");
  EXPECT_EQ(errors.label_id(1, "c"), LabelDictionary::kOther);
  errors.at({errors.label_id(0, "local"), a}).add();
  // Lookup by text folds "c" in the same way as label_id does.
  errors.at({"local", "c"}).add(2);
  const auto text = exposition(registry);
  EXPECT_NE(text.find(R"(q_errors_total{route="local",model="a"} 1)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(q_errors_total{route="local",model="other"} 2)"), std::string::npos) << text;
}

// Each thread caches the series and values it used; a later registry, which
// may sit where an earlier one was freed, must not find the earlier's.
TEST(Registry, ALaterRegistryStartsFromNothing) {
  for (int round = 0; round < 3; ++round) {
    Registry registry;
    auto& family = registry.add({"q_total", "T.", Kind::Counter, {"route", "model"}});
    family.at({"local", "m"}).add();
    family.at({"local", "m"}).add();
    // Both adds of this round have to be there, and none from earlier rounds; a count carried over
    // would show 4 in the second round.
    EXPECT_EQ(exposition(registry), "# HELP q_total T.\n# TYPE q_total counter\nq_total{route=\"local\",model=\"m\"} 2\n");
  }
}

TEST(Registry, SumsTheShardsOfManyThreads) {
  Registry registry;
  auto& family = registry.add({"q_total", "T.", Kind::Counter, {"route"}});
  auto& histogram = registry.add({"q_tokens", "T.", Kind::Histogram, {"route"}, {1, 4}});
  // Four models interned by three threads each, all at once.
  auto& by_model = registry.add({"q_model_total", "M.", Kind::Counter, {"model"}});
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The rest is
    // captured by reference, which holds because the threads are joined before those objects go
    // away.
    threads.emplace_back([&, t] {
      // Twelve threads over four names gives three threads for each model, hence 3 x 1000 = 3000
      // for each below.
      const std::string model = "model-" + std::to_string(t % 4);
      for (int i = 0; i < 1000; ++i) {
        family.at({"local"}).add();
        histogram.at({"local"}).observe(3);
        by_model.at({by_model.label_id(0, model)}).add();
      }
    });
  }
  // The text is written after the threads have ended, so the counts of finished threads must not
  // be lost.
  for (auto& t : threads) t.join();
  const auto text = exposition(registry);
  for (int m = 0; m < 4; ++m) {
    EXPECT_NE(text.find("q_model_total{model=\"model-" + std::to_string(m) + "\"} 3000"), std::string::npos) << text;
  }
  EXPECT_NE(text.find(R"(q_total{route="local"} 12000)"), std::string::npos) << text;
  // Each of the 12000 observations is 3, so the sum is 36000 and all fall under the bound 4. No
  // divisor is given here, so the sum is written as observed.
  EXPECT_NE(text.find(R"(q_tokens_sum{route="local"} 36000)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(q_tokens_bucket{route="local",le="4"} 12000)"), std::string::npos) << text;
}

TEST(ServiceMetrics, BucketsFollowTheConventions) {
  ServiceMetrics m(100);
  const LabelId model = m.model_label("m");
  m.record_tokens(kRouteLocal, model, m.no_profile_label(), 1, 67108864);
  // 10 ms lies exactly on the bound 0.01 and is counted there; as buckets are cumulative, the one
  // for 81.92 shows it too. The empty error type stays in the output as an empty label.
  m.record_operation(kRouteLocal, model, kOutcomeOk, "", std::chrono::milliseconds(10));
  // 10 microseconds is the bound 0.00001 in seconds, which is written in exponent form as 1e-05.
  m.record_overhead(kRouteLocal, std::chrono::microseconds(10));
  std::string text;
  write_registry(m.registry(), text);
  for (const char* line :
       {R"(gen_ai_client_token_usage_bucket{gen_ai_token_type="output",gen_ai_request_model="m",route="local",profile="none",le="67108864"} 1)",
        R"(gen_ai_client_operation_duration_seconds_bucket{route="local",gen_ai_request_model="m",outcome="ok",error_type="",le="0.01"} 1)",
        R"(gen_ai_client_operation_duration_seconds_bucket{route="local",gen_ai_request_model="m",outcome="ok",error_type="",le="81.92"} 1)",
        R"(quillfen_overhead_seconds_bucket{route="local",le="1e-05"} 1)",
        R"(quillfen_overhead_seconds_bucket{route="local",le="0.1"} 1)"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace qf::metrics
