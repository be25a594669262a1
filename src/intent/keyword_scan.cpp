#include "intent/keyword_scan.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <bit>
#include <cstring>
#include <vector>

#include "intent/keywords.hpp"

namespace qf::intent {
namespace {

// Every keyword is at least this long, so its first bytes form a filter key
// that rules out almost every position of ordinary text in one look-up.
constexpr std::size_t kPrefix = 3;
constexpr unsigned kFilterBits = 15;
// Filter keys are read as little-endian words.
static_assert(std::endian::native == std::endian::little);

struct Candidate {
  std::string_view keyword;
  std::size_t group;
};

struct ScanTables {
  std::array<std::uint64_t, (1u << kFilterBits) / 64> filter{};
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
      const std::uint32_t slot = filter_slot(prefix_at(k.data()));
      t.filter[slot >> 6] |= std::uint64_t{1} << (slot & 63);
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

inline bool filter_hit(const ScanTables& t, std::uint32_t prefix) {
  const std::uint32_t slot = filter_slot(prefix);
  return (t.filter[slot >> 6] >> (slot & 63) & 1) != 0;
}

}  // namespace

std::optional<std::size_t> first_matching_group(std::string_view text) {
  const ScanTables& t = tables();
  const std::size_t none = keyword_groups().size();
  std::size_t best = none;
  if (text.size() < kPrefix) return std::nullopt;
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  // Six positions per 8-byte load, tested without branches; only a block
  // with a filter hit looks at candidates.
  constexpr std::size_t kBlock = 8 - kPrefix + 1;
  for (; i + 8 <= n; i += kBlock) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    unsigned hits = 0;
    for (std::size_t k = 0; k < kBlock; ++k) {
      hits |= static_cast<unsigned>(filter_hit(t, static_cast<std::uint32_t>(w >> (8 * k)) & 0xffffff))
              << k;
    }
    while (hits != 0) {
      const int k = __builtin_ctz(hits);
      hits &= hits - 1;
      check_position(t, text, i + static_cast<std::size_t>(k), best);
    }
    // Nothing can beat the first group.
    if (best == 0) return 0;
  }
  for (; i + kPrefix <= n; ++i) {
    if (filter_hit(t, prefix_at(p + i))) check_position(t, text, i, best);
  }
  if (best == none) return std::nullopt;
  return best;
}

}  // namespace qf::intent
