#include "intent/keyword_scan.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <vector>

#include "intent/keywords.hpp"

namespace qf::intent {
namespace {

// Every keyword is at least this long, so its first bytes form a filter key
// that rules out almost every position of ordinary text in one look-up.
constexpr std::size_t kPrefix = 3;
constexpr unsigned kFilterBits = 15;

struct Candidate {
  std::string_view keyword;
  std::size_t group;
};

struct ScanTables {
  std::bitset<(1u << kFilterBits)> filter;
  // Keywords by first byte, earliest group first.
  std::array<std::vector<Candidate>, 256> by_first_byte;
};

inline std::uint32_t filter_slot(std::uint32_t prefix) {
  return (prefix * 0x9E3779B1u) >> (32 - kFilterBits);
}

inline std::uint32_t prefix_at(const char* p) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(p[0])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(p[1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(p[2])) << 16;
}

ScanTables build_tables() {
  ScanTables t;
  const auto& groups = keyword_groups();
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (std::string_view k : groups[g].keywords) {
      t.filter.set(filter_slot(prefix_at(k.data())));
      t.by_first_byte[static_cast<unsigned char>(k[0])].push_back({k, g});
    }
  }
  for (auto& bucket : t.by_first_byte) {
    std::stable_sort(bucket.begin(), bucket.end(),
                     [](const Candidate& a, const Candidate& b) { return a.group < b.group; });
  }
  return t;
}

const ScanTables& tables() {
  static const ScanTables t = build_tables();
  return t;
}

// Lowers `best` to the earliest group with a keyword starting at `pos`.
inline void check_position(const ScanTables& t, std::string_view text, std::size_t pos,
                           std::size_t& best) {
  for (const Candidate& c : t.by_first_byte[static_cast<unsigned char>(text[pos])]) {
    if (c.group >= best) return;
    if (text.size() - pos >= c.keyword.size() &&
        std::memcmp(text.data() + pos, c.keyword.data(), c.keyword.size()) == 0) {
      best = c.group;
      return;
    }
  }
}

}  // namespace

std::optional<std::size_t> first_matching_group(std::string_view text) {
  const ScanTables& t = tables();
  const std::size_t none = keyword_groups().size();
  std::size_t best = none;
  if (text.size() < kPrefix) return std::nullopt;
  const char* p = text.data();
  const std::size_t last = text.size() - kPrefix;
  for (std::size_t i = 0; i <= last; ++i) {
    if (!t.filter.test(filter_slot(prefix_at(p + i)))) continue;
    check_position(t, text, i, best);
    // Nothing can beat the first group.
    if (best == 0) break;
  }
  if (best == none) return std::nullopt;
  return best;
}

}  // namespace qf::intent
