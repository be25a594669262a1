#include "metrics/registry.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "error/text_util.hpp"
#include "log/logging.hpp"

namespace qf::metrics {
namespace {

constexpr std::string_view kCapReached =
    "Metric {} holds {} distinct values of label {}; further values are counted as \"{}\"";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::atomic<std::uint32_t> next_thread{0};
std::atomic<std::uint64_t> next_family{1};

// Each thread's cache of the series it recorded into, direct-mapped by the
// hash of family and label values: a fixed size whatever values clients send.
constexpr std::size_t kCacheSlots = 1024;
struct CacheSlot {
  std::uint64_t family = 0;
  std::uint64_t hash = 0;
  Series* series = nullptr;
};
thread_local std::array<CacheSlot, kCacheSlots> series_cache{};

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 32;
  x *= 0xBF58476D1CE4E5B9ULL;
  return x ^ (x >> 29);
}

// Fixed-size reads compile to plain loads (a variable size would call memcpy).
std::uint64_t load8(const char* p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, 8);
  return v;
}
std::uint64_t load4(const char* p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return v;
}

// Up to eight bytes as one word: two overlapping four-byte reads, or the
// first, middle and last byte of a shorter value.
std::uint64_t load_short(const char* p, std::size_t n) {
  if (n >= 4) return (load4(p) << 32) | load4(p + n - 4);
  if (n == 0) return 0;
  const auto byte = [p](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])); };
  return (byte(0) << 16) | (byte(n / 2) << 8) | byte(n - 1);
}

constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;

// A few fixed loads per value (its first, middle and last eight bytes and its
// length), whatever its size, one multiplication per value and one final
// mix: only the cache slot depends on it, and a slot is used only when the
// series' values are equal.
std::uint64_t hash_value(std::string_view value) {
  const std::size_t n = value.size();
  if (n <= 8) return load_short(value.data(), n) ^ (static_cast<std::uint64_t>(n) << 56);
  const std::uint64_t head = load8(value.data());
  const std::uint64_t tail = load8(value.data() + n - 8);
  const std::uint64_t middle = n > 16 ? load8(value.data() + n / 2 - 4) : 0;
  return head ^ ((tail << 23) | (tail >> 41)) ^ (middle * kMultiplier) ^ n;
}

std::uint64_t hash_values(std::uint64_t family, std::span<const std::string_view> values) {
  std::uint64_t h = family;
  for (auto value : values) h = (h ^ hash_value(value)) * kMultiplier;
  return mix(h);
}

// Family id and length-prefixed values: unambiguous whatever bytes the values hold.
void build_key(std::string& key, std::uint64_t family, std::span<const std::string_view> values) {
  key.clear();
  key.append(reinterpret_cast<const char*>(&family), sizeof family);
  for (auto value : values) {
    const auto size = static_cast<std::uint32_t>(value.size());
    key.append(reinterpret_cast<const char*>(&size), sizeof size);
    key.append(value);
  }
}

}  // namespace

void assign_thread_shard(ThreadShard& shard) {
  const auto n = next_thread.fetch_add(1, std::memory_order_relaxed);
  shard.exclusive = n < kShards - 1;
  shard.index = shard.exclusive ? n : static_cast<std::uint32_t>(kShards - 1);
}

std::string clean_label_value(std::string_view value) {
  std::string out;
  out.reserve(std::min(value.size(), kMaxLabelValueBytes));
  while (!value.empty()) {
    const std::size_t n = utf8_sequence_length(value, 0);
    const std::string_view piece = n > 0 ? value.substr(0, n) : kReplacement;
    if (out.size() + piece.size() > kMaxLabelValueBytes) break;
    out.append(piece);
    value.remove_prefix(n > 0 ? n : 1);
  }
  return out;
}

Cells::Cells(std::size_t width)
    : width_(width),
      lines_per_shard_((width + kPerLine - 1) / kPerLine),
      lines_(new Line[lines_per_shard_ * kShards]()) {}

std::uint64_t Cells::total(std::size_t cell) const {
  std::uint64_t sum = 0;
  for (std::size_t s = 0; s < kShards; ++s) sum += at(s, cell).load(std::memory_order_relaxed);
  return sum;
}

Series::Series(std::vector<std::string> values, const FamilySpec& spec)
    : values_(std::move(values)),
      bounds_(&spec.bounds),
      // Histograms: one cell per bucket, +Inf included, then the sum.
      cells_(spec.kind == Kind::Histogram ? spec.bounds.size() + 2 : 1) {}

void Series::observe(std::uint64_t value) {
  const auto bucket =
      static_cast<std::size_t>(std::lower_bound(bounds_->begin(), bounds_->end(), value) - bounds_->begin());
  cells_.add(bucket, 1);
  cells_.add(bounds_->size() + 1, value);
}

Family::Family(FamilySpec spec, std::size_t max_label_values)
    : id_(next_family.fetch_add(1, std::memory_order_relaxed)),
      spec_(std::move(spec)),
      max_label_values_(max_label_values),
      seen_(spec_.labels.size()) {}

bool Series::has_values(std::span<const std::string_view> values) const {
  if (values.size() != values_.size()) return false;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string_view a = values[i];
    const std::string& b = values_[i];
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    // Up to eight bytes, load_short reads every byte: equal words, equal values.
    if (n <= 8 ? load_short(a.data(), n) != load_short(b.data(), n) : std::memcmp(a.data(), b.data(), n) != 0) {
      return false;
    }
  }
  return true;
}

// Values folded into "other" or cleaned never match their series, so they
// take the locked path each time: only past the cap or with malformed text.
Series& Family::at(std::span<const std::string_view> values) {
  const std::uint64_t hash = hash_values(id_, values);
  CacheSlot& slot = series_cache[hash % kCacheSlots];
  if (slot.family == id_ && slot.hash == hash && slot.series->has_values(values)) return *slot.series;
  Series& series = create(values);
  slot = CacheSlot{id_, hash, &series};
  return series;
}

Series& Family::create(std::span<const std::string_view> raw) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> values;
  values.reserve(spec_.labels.size());
  for (std::size_t i = 0; i < spec_.labels.size(); ++i) {
    std::string value = clean_label_value(i < raw.size() ? raw[i] : std::string_view());
    auto& seen = seen_[i];
    if (value != kOtherValue && !seen.contains(value)) {
      if (seen.size() >= max_label_values_) {
        if (!cap_logged_) {
          cap_logged_ = true;
          log::warn(log::kServer, kCapReached, spec_.name, max_label_values_, spec_.labels[i], kOtherValue);
        }
        value = std::string(kOtherValue);
      } else {
        seen.insert(value);
      }
    }
    values.push_back(std::move(value));
  }
  std::string canonical;
  std::vector<std::string_view> views(values.begin(), values.end());
  build_key(canonical, 0, views);
  if (auto it = by_key_.find(canonical); it != by_key_.end()) return *it->second;
  Series& series = series_.emplace_back(std::move(values), spec_);
  by_key_.emplace(std::move(canonical), &series);
  return series;
}

std::vector<const Series*> Family::snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<const Series*> out;
  out.reserve(series_.size());
  for (const auto& s : series_) out.push_back(&s);
  return out;
}

Family& Registry::add(FamilySpec spec) {
  families_.push_back(std::make_unique<Family>(std::move(spec), max_label_values_));
  return *families_.back();
}

}  // namespace qf::metrics
