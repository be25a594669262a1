/*
 * Turns configured dollar prices into whole picodollars per token and applies them to token
 * counts. The table is filled once by its constructor; a remote answer is then looked up under its
 * own model and yields a cost, while a local one goes through reference_for and yields a saving.
 * Floating point is used only when converting the configuration, and the later integer arithmetic
 * stops at the largest value instead of wrapping.
 */
#include "pricing/prices.hpp"

#include <cmath>

namespace qf::pricing {
namespace {

constexpr double kTokensPerMillion = 1e6;

Picodollars per_token(double usd_per_mtok) {
  // Rounded, not truncated, so a product just below a whole number does not lose a picodollar.
  // 0.15 dollars per million tokens becomes 150000.
  return static_cast<Picodollars>(std::llround(usd_per_mtok * kPicodollarsPerUsd / kTokensPerMillion));
}

Picodollars saturating_add(Picodollars a, Picodollars b) {
  Picodollars sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? ~Picodollars{0} : sum;
}

Picodollars saturating_mul(std::uint64_t tokens, Picodollars price) {
  Picodollars product = 0;
  return __builtin_mul_overflow(tokens, price, &product) ? ~Picodollars{0} : product;
}

}  // namespace

TokenPrice token_price(const ModelPricing& pricing) {
  TokenPrice price;
  price.input = per_token(pricing.input_per_mtok);
  price.output = per_token(pricing.output_per_mtok);
  price.cached_input = pricing.cached_input_per_mtok ? per_token(*pricing.cached_input_per_mtok) : price.input;
  return price;
}

Picodollars cost_of(const Usage& usage, const TokenPrice& price) {
  // A cached count above the input count is the upstream's mistake: all input is then cached.
  const std::uint64_t cached = usage.cached_input < usage.input ? usage.cached_input : usage.input;
  // With 1000 input tokens of which 400 are cached, 200 output tokens and prices of 3000000,
  // 300000 and 15000000, the parts are 1.8e9, 0.12e9 and 3e9, in total 4.92e9 picodollars or
  // 0.00492 dollars. Limiting `cached` to the input count keeps the subtraction from wrapping.
  Picodollars total = saturating_mul(usage.input - cached, price.input);
  total = saturating_add(total, saturating_mul(cached, price.cached_input));
  return saturating_add(total, saturating_mul(usage.output, price.output));
}

PriceTable::PriceTable(const PricingConfig& pricing, std::set<std::string, std::less<>> local_models)
    : local_models_(std::move(local_models)) {
  for (const auto& [model, entry] : pricing.models) prices_.emplace(model, token_price(entry));
  // Must follow the loop: reference_ points into prices_, whose nodes stay in place. It stays null
  // when the reference model has no price.
  if (pricing.reference_model) reference_ = find(*pricing.reference_model);
}

const TokenPrice* PriceTable::find(std::string_view model) const {
  const auto it = prices_.find(model);
  return it == prices_.end() ? nullptr : &it->second;
}

const TokenPrice* PriceTable::reference_for(std::string_view requested_model) const {
  // A local name skips its own price even if one is configured; an unpriced remote name also ends
  // at the reference.
  if (!local_models_.contains(requested_model)) {
    if (const auto* price = find(requested_model)) return price;
  }
  return reference_;
}

Money PriceTable::remote_answer(std::string_view model, const Usage& usage) const {
  const auto* price = find(model);
  if (price == nullptr) return {};
  return Money{cost_of(usage, *price), 0, true};
}

Money PriceTable::local_answer(std::string_view requested_model, const Usage& usage) const {
  const auto* price = reference_for(requested_model);
  if (price == nullptr) return {};
  return Money{0, cost_of(usage, *price), true};
}

std::set<std::string, std::less<>> local_model_names(const Config& config) {
  std::set<std::string, std::less<>> names{config.llm.model};
  for (const auto& endpoint : config.llm.endpoints) names.insert(endpoint.models.begin(), endpoint.models.end());
  return names;
}

}  // namespace qf::pricing
