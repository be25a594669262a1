/*
 * Checks how a filter text decides which log events pass. A table pairs each text with several
 * probes; the text is parsed once and then asked about each level and target, so a row shows both
 * what is let through and what is stopped. Two further tests cover the reading of a single level
 * and the strict parser, which reports bad text where the lenient one falls back to info.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/log_filter.hpp"

namespace qf::log {
namespace {

// One question to a parsed filter, with the answer it has to give.
struct Probe {
  Level level;
  std::string target;
  bool passes;
};

struct FilterCase {
  std::string text;
  std::vector<Probe> probes;
};

// Adds no state; it gives the parameterised test and its table a common name.
class FilterTable : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTable, DecidesEachProbe) {
  const auto& c = GetParam();
  auto filter = Filter::parse(c.text);
  for (const auto& p : c.probes) {
    // The failure message prints the level as a number, together with the filter text, since one
    // test run covers several probes.
    EXPECT_EQ(filter.enabled(p.level, p.target), p.passes)
        << "filter '" << c.text << "', level " << static_cast<int>(p.level) << ", target " << p.target;
  }
}

// A target directive also covers the targets below it, but only at a "::" boundary. With
// "quillfen::server=debug,info", Debug passes for quillfen::server::relay, while
// quillfen::serverless gets the bare info and is refused. Without a bare level, a target that no
// directive matches gets nothing, not even errors.
INSTANTIATE_TEST_SUITE_P(
    Directives, FilterTable,
    ::testing::Values(
        FilterCase{"info", {{Level::Info, "quillfen", true}, {Level::Debug, "quillfen", false},
                            {Level::Error, "anything", true}}},
        FilterCase{"WARN", {{Level::Warn, "quillfen", true}, {Level::Info, "quillfen", false}}},
        FilterCase{"TrAcE", {{Level::Trace, "x", true}}},
        FilterCase{"off", {{Level::Error, "quillfen", false}}},
        // Digits count verbosity upwards.
        FilterCase{"0", {{Level::Error, "quillfen", false}}},
        FilterCase{"1", {{Level::Error, "quillfen", true}, {Level::Warn, "quillfen", false}}},
        FilterCase{"3", {{Level::Info, "quillfen", true}, {Level::Debug, "quillfen", false}}},
        FilterCase{"5", {{Level::Trace, "quillfen", true}}},
        FilterCase{"quillfen::server=debug,info",
                   {{Level::Debug, "quillfen::server", true}, {Level::Trace, "quillfen::server", false},
                    {Level::Debug, "quillfen", false}, {Level::Info, "quillfen", true},
                    {Level::Debug, "quillfen::server::relay", true}, {Level::Debug, "quillfen::serverless", false}}},
        // The most specific target wins whatever the order.
        FilterCase{"quillfen::server=error,quillfen=debug",
                   {{Level::Debug, "quillfen::config", true}, {Level::Warn, "quillfen::server", false},
                    {Level::Error, "quillfen::server", true}, {Level::Error, "other", false}}},
        // A bare word that is no level is a target with every level.
        FilterCase{"warning", {{Level::Info, "quillfen", false}, {Level::Trace, "warning", true},
                               {Level::Trace, "warning::sub", true}}},
        FilterCase{"quillfen=off,debug", {{Level::Error, "quillfen", false}, {Level::Debug, "other", true}}},
        FilterCase{" quillfen = Warn , error ", {{Level::Warn, "quillfen", true}, {Level::Warn, "x", false}}},
        // The later of two directives for the same target counts.
        FilterCase{"a=error,a=trace", {{Level::Trace, "a", true}}},
        // Unparsable text falls back to info.
        FilterCase{"server=loud", {{Level::Info, "quillfen", true}, {Level::Debug, "server", false},
                                   {Level::Debug, "quillfen", false}}},
        FilterCase{"=debug", {{Level::Info, "x", true}, {Level::Debug, "x", false}}},
        FilterCase{"a=", {{Level::Info, "a", true}, {Level::Debug, "a", false}}},
        // Empty text lets nothing through.
        FilterCase{"", {{Level::Error, "quillfen", false}, {Level::Error, "", false}}},
        FilterCase{",", {{Level::Error, "quillfen", false}}}));

TEST(ParseThreshold, NamesAndDigits) {
  // Names are read without regard to case, and digits stop at 5, so "6" is no threshold. "warning"
  // is no level name either, which is why the filter takes it as a target.
  EXPECT_EQ(parse_threshold("Debug"), Threshold::Debug);
  EXPECT_EQ(parse_threshold("OFF"), Threshold::Off);
  EXPECT_EQ(parse_threshold("2"), Threshold::Warn);
  EXPECT_EQ(parse_threshold("4"), Threshold::Debug);
  EXPECT_EQ(parse_threshold("6"), std::nullopt);
  EXPECT_EQ(parse_threshold("warning"), std::nullopt);
  EXPECT_EQ(parse_threshold(""), std::nullopt);
}

TEST(FilterTryParse, ReportsUnparsableText) {
  EXPECT_FALSE(Filter::try_parse("server=loud").has_value());
  // One bad directive spoils the whole text, even beside a valid "info".
  EXPECT_FALSE(Filter::try_parse("info,a=b=c").has_value());
  EXPECT_TRUE(Filter::try_parse("warning").has_value());
  // Empty text is valid and differs from bad text: it yields a filter that passes nothing, not the
  // info fallback.
  EXPECT_TRUE(Filter::try_parse("").has_value());
}

}  // namespace
}  // namespace qf::log
