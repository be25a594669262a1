// The money arithmetic as a table: priced and unpriced remote answers, local
// answers against the requested model or the reference model, cached input.
#include <gtest/gtest.h>

#include "pricing/prices.hpp"

namespace qf::pricing {
namespace {

constexpr Picodollars kMicrodollar = 1'000'000;

PricingConfig sample_pricing() {
  PricingConfig pricing;
  pricing.models["gpt-4o"] = {2.50, 10.00, 1.25};
  pricing.models["claude-sonnet"] = {3.00, 15.00, std::nullopt};
  // Six decimals per million tokens: still whole picodollars per token.
  pricing.models["nano"] = {0.000001, 0.000003, std::nullopt};
  // Offered locally under the same name: never the counterfactual.
  pricing.models["local-model"] = {1.00, 1.00, std::nullopt};
  pricing.reference_model = "claude-sonnet";
  return pricing;
}

struct Case {
  const char* name;
  bool local;
  const char* model;
  Usage usage;
  bool priced;
  Picodollars cost;
  Picodollars saved;
};

TEST(Prices, Table) {
  const PriceTable table(sample_pricing(), {"local-model"});
  const Case cases[] = {
      // 1000 × 2.5 µ$ + 100 × 10 µ$
      {"remote priced", false, "gpt-4o", {1000, 100, 0}, true, 3500 * kMicrodollar, 0},
      // 400 cached at 1.25 µ$, 600 at 2.5 µ$, 100 out at 10 µ$
      {"remote cached input", false, "gpt-4o", {1000, 100, 400}, true, (500 + 1500 + 1000) * kMicrodollar, 0},
      // No cached price: cached input costs the input price.
      {"cached without price", false, "claude-sonnet", {1000, 0, 1000}, true, 3000 * kMicrodollar, 0},
      // More cached than input: all input is cached.
      {"cached above input", false, "gpt-4o", {10, 0, 50}, true, 10 * 1250 * 1000, 0},
      {"remote unpriced", false, "mystery", {1000, 100, 0}, false, 0, 0},
      {"tiny price", false, "nano", {1'000'000, 1'000'000, 0}, true, 4 * kMicrodollar, 0},
      // A priced remote model answered locally: its own price.
      {"local, requested priced", true, "gpt-4o", {1000, 100, 0}, true, 0, 3500 * kMicrodollar},
      // The local model itself, or an unpriced name: the reference model.
      {"local, local model", true, "local-model", {1000, 100, 0}, true, 0, 4500 * kMicrodollar},
      {"local, unknown model", true, "whatever", {1000, 100, 0}, true, 0, 4500 * kMicrodollar},
      {"zero tokens", false, "gpt-4o", {0, 0, 0}, true, 0, 0},
      // Saturates rather than wrapping.
      {"overflow", false, "gpt-4o", {~std::uint64_t{0}, 0, 0}, true, ~Picodollars{0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Money money = c.local ? table.local_answer(c.model, c.usage) : table.remote_answer(c.model, c.usage);
    EXPECT_EQ(money.priced, c.priced);
    EXPECT_EQ(money.cost, c.cost);
    EXPECT_EQ(money.saved, c.saved);
  }
}

TEST(Prices, WithoutReferenceALocalAnswerOfAnUnpricedModelIsUnpriced) {
  auto pricing = sample_pricing();
  pricing.reference_model.reset();
  const PriceTable table(pricing, {"local-model"});
  EXPECT_FALSE(table.local_answer("local-model", {10, 10, 0}).priced);
  EXPECT_FALSE(table.local_answer("mystery", {10, 10, 0}).priced);
  EXPECT_TRUE(table.local_answer("gpt-4o", {10, 10, 0}).priced);
}

TEST(Prices, LocalModelNamesComeFromTheLocalServers) {
  Config config;
  config.llm.model = "qwen";
  config.llm.endpoints = {{"http://127.0.0.1:1", 1, {"llama", "mistral"}}};
  const auto names = local_model_names(config);
  EXPECT_EQ(names, (std::set<std::string, std::less<>>{"llama", "mistral", "qwen"}));
}

}  // namespace
}  // namespace qf::pricing
