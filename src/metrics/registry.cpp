#include "metrics/registry.hpp"

#include <algorithm>
#include <cstring>

#include "log/logging.hpp"

namespace qf::metrics {
namespace {

constexpr std::string_view kCapReached =
    "Metric {} holds {} distinct values of label {}; further values are counted as \"{}\"";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
// A thread's cache of series is dropped whole past this size (label values
// come from clients; the cache must not grow with them).
constexpr std::size_t kThreadCacheLimit = 4096;

std::atomic<std::size_t> next_thread{0};
std::atomic<std::uint64_t> next_family{1};

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};
using SeriesCache = std::unordered_map<std::string, Series*, KeyHash, std::equal_to<>>;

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

// Length of the valid UTF-8 sequence at the front of `bytes`, 0 when invalid.
std::size_t utf8_sequence(std::string_view bytes) {
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  if (b0 < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (bytes.size() < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(bytes[k]);
    if (b < low || b > high) return 0;
    low = 0x80;
    high = 0xBF;
  }
  return length;
}

}  // namespace

std::size_t shard_index() {
  thread_local const std::size_t index = next_thread.fetch_add(1, std::memory_order_relaxed) % kShards;
  return index;
}

std::string clean_label_value(std::string_view value) {
  std::string out;
  out.reserve(std::min(value.size(), kMaxLabelValueBytes));
  while (!value.empty()) {
    const std::size_t n = utf8_sequence(value);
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

Series& Family::at(std::span<const std::string_view> values) {
  thread_local SeriesCache cache;
  thread_local std::string key;
  build_key(key, id_, values);
  if (auto it = cache.find(std::string_view(key)); it != cache.end()) return *it->second;
  Series& series = create(values);
  if (cache.size() >= kThreadCacheLimit) cache.clear();
  cache.emplace(key, &series);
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
