#include <gtest/gtest.h>

#include <functional>

#include "proxy/reload.hpp"

namespace qf {
namespace {

struct Change {
  std::string name;
  std::function<void(Config&)> apply;
  std::vector<std::string_view> refused;  // settings named as needing a restart
};

class ReloadSettings : public ::testing::TestWithParam<Change> {};

TEST_P(ReloadSettings, NamesWhatOnlyARestartApplies) {
  const Config running;
  Config next = running;
  GetParam().apply(next);
  EXPECT_EQ(settings_needing_restart(running, next), GetParam().refused);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReloadSettings,
    ::testing::Values(
        Change{"Nothing", [](Config&) {}, {}},
        Change{"Upstreams", [](Config& c) { c.upstreams.push_back({"up", "http://127.0.0.1:1/v1", {}, {}, {"m"}}); },
               {}},
        Change{"AccessPolicy",
               [](Config& c) {
                 c.server.cors_allowed_origins = {"*"};
                 c.server.allowed_hosts = {"box.lan"};
               },
               {}},
        Change{"GraceAndRouting",
               [](Config& c) {
                 c.server.shutdown_grace_secs = 5;
                 c.routing.fast_local_intents.clear();
               },
               {}},
        Change{"Bind", [](Config& c) { c.server.bind = "127.0.0.1:9"; }, {"server.bind"}},
        Change{"LoggingFile", [](Config& c) { c.logging.file = "q.log"; }, {"logging"}},
        Change{"ClientAndStatistics",
               [](Config& c) {
                 c.server.upstream_timeout_secs = 5;
                 c.server.max_buffered_upstream_bytes = 5;
                 c.server.stats_max_models = 5;
               },
               {"server.upstream_timeout_secs", "server.max_buffered_upstream_bytes", "server.stats_max_models"}},
        Change{"Http2BodyBudget", [](Config& c) { c.server.http2_body_budget_bytes = 1 << 20; },
               {"server.http2_body_budget_bytes"}},
        Change{"BindAndLevel",
               [](Config& c) {
                 c.server.bind = "[::1]:8080";
                 c.logging.level = "debug";
               },
               {"server.bind", "logging"}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qf
