/*
 * Pins how a bearer value turns into a client key and how that key selects a profile by exact
 * comparison.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "proxy/credentials.hpp"

namespace qf {
namespace {

TEST(ClientKey, BearerForms) {
  // Only one blank is removed, so "Bearer  x" gives " x", and "Bearer " gives an empty key, which
  // differs from none.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {"Bearer abc", "abc"},  {"bearer abc", "abc"}, {"Bearer ", ""},
      {"Bearer  x", " x"},    {"BEARER abc", std::nullopt}, {"Basic abc", std::nullopt},
      {"Bearer", std::nullopt}, {std::nullopt, std::nullopt},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(client_key(value), expected) << value.value_or("<none>");
}

// With two profiles sharing k2, the earlier one is returned, so configuration order matters.
TEST(FindProfile, FirstEqualKeyWins) {
  Config config;
  config.api_key_profiles.push_back({"one", "k1", {}, false});
  config.api_key_profiles.push_back({"two", "k2", {}, true});
  config.api_key_profiles.push_back({"dup", "k2", {}, false});
  EXPECT_EQ(find_profile(config, std::nullopt), nullptr);
  EXPECT_EQ(find_profile(config, std::string("K2")), nullptr);
  EXPECT_EQ(find_profile(config, std::string("k")), nullptr);
  ASSERT_NE(find_profile(config, std::string("k2")), nullptr);
  EXPECT_EQ(find_profile(config, std::string("k2"))->name, "two");
}

}  // namespace
}  // namespace qf
