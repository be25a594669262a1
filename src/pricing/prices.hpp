#pragma once
// What answers cost at list prices: the remote answer's own cost, and for a
// local answer an estimate of what the same tokens would have cost remotely.
// Money is counted in integer picodollars, so that sums over millions of
// requests are exact and a price with six decimals per million tokens is one
// whole number per token.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace qf::pricing {

using Picodollars = std::uint64_t;
inline constexpr double kPicodollarsPerUsd = 1e12;

// Picodollars per token.
struct TokenPrice {
  Picodollars input = 0;
  Picodollars output = 0;
  // Input tokens served from the upstream's prompt cache.
  Picodollars cached_input = 0;
};

// The prices of a configuration entry; a missing cached price is the input price.
TokenPrice token_price(const ModelPricing& pricing);

struct Usage {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  // The share of `input` read from the prompt cache.
  std::uint64_t cached_input = 0;
};

// Saturates instead of wrapping.
Picodollars cost_of(const Usage& usage, const TokenPrice& price);

// What one answer was worth. Unpriced answers carry zeros and say so.
struct Money {
  Picodollars cost = 0;
  Picodollars saved = 0;
  bool priced = false;
};

class PriceTable {
 public:
  PriceTable() = default;
  // `local_models`: names that denote the local server's models, which are
  // never a counterfactual for a local answer.
  PriceTable(const PricingConfig& pricing, std::set<std::string, std::less<>> local_models);

  const TokenPrice* find(std::string_view model) const;
  // The model a local answer is compared with: the requested one when it is
  // a priced remote model, else the configured reference model (or none).
  const TokenPrice* reference_for(std::string_view requested_model) const;

  // A remote answer costs its usage at the answering model's price; a local
  // one saves its usage at the reference price.
  Money remote_answer(std::string_view model, const Usage& usage) const;
  Money local_answer(std::string_view requested_model, const Usage& usage) const;

 private:
  std::map<std::string, TokenPrice, std::less<>> prices_;
  std::set<std::string, std::less<>> local_models_;
  const TokenPrice* reference_ = nullptr;
};

// The local model names of a configuration: `llm.model` and those its servers list.
std::set<std::string, std::less<>> local_model_names(const Config& config);

}  // namespace qf::pricing
