#include "metrics/registry.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "error/text_util.hpp"
#include "log/logging.hpp"

namespace qf::metrics {
namespace {

constexpr std::string_view kCapReached =
    "Metric label {} holds {} distinct values; further values are counted as \"{}\"";
constexpr std::string_view kTooManyLabels = "metric {} has more than {} labels";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::atomic<std::uint32_t> next_thread{0};
std::atomic<std::uint64_t> next_family{1};
std::atomic<std::uint64_t> next_dictionary{1};

// Each thread's cache of the series it recorded into, direct-mapped by
// family and packed label ids: a fixed size whatever values clients send.
constexpr std::size_t kSeriesSlots = 1024;
struct SeriesSlot {
  std::uint64_t family = 0;
  std::uint64_t key = 0;
  Series* series = nullptr;
};
thread_local std::array<SeriesSlot, kSeriesSlots> series_cache{};

// Each thread's cache of interned values, direct-mapped by dictionary and
// the value's hash; a hit compares the value with the interned text, so a
// value that was cleaned or folded into "other" always takes the lock.
constexpr std::size_t kValueSlots = 512;
struct ValueSlot {
  std::uint64_t dictionary = 0;
  std::uint64_t hash = 0;
  const std::string* text = nullptr;
  LabelId id = 0;
};
thread_local std::array<ValueSlot, kValueSlots> value_cache{};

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

// Model names are mostly 9 to 32 bytes: compared with overlapping word loads
// rather than a call to memcmp.
bool same_text(std::string_view a, const std::string& b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  // Up to eight bytes, load_short reads every byte: equal words, equal values.
  if (n <= 8) return load_short(x, n) == load_short(y, n);
  if (n <= 16) return ((load8(x) ^ load8(y)) | (load8(x + n - 8) ^ load8(y + n - 8))) == 0;
  if (n <= 32) {
    return ((load8(x) ^ load8(y)) | (load8(x + 8) ^ load8(y + 8)) | (load8(x + n - 16) ^ load8(y + n - 16)) |
            (load8(x + n - 8) ^ load8(y + n - 8))) == 0;
  }
  return std::memcmp(x, y, n) == 0;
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
      bounds_(spec.bounds),
      // Histograms: one cell per bucket, +Inf included, then the sum.
      cells_(spec.kind == Kind::Histogram ? spec.bounds.size() + 2 : 1) {}

void Series::observe(std::uint64_t value) {
  const auto bucket =
      static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin());
  cells_.add(bucket, 1, bounds_.size() + 1, value);
}

LabelDictionary::LabelDictionary(std::string label, std::size_t capacity)
    : id_(next_dictionary.fetch_add(1, std::memory_order_relaxed)),
      label_(std::move(label)),
      capacity_(std::min(capacity, kMaxCapacity)) {
  declare(kOtherValue);
}

LabelId LabelDictionary::declare(std::string_view value) {
  std::lock_guard lock(mutex_);
  if (auto it = by_text_.find(value); it != by_text_.end()) return it->second;
  return add_locked(std::string(value), true);
}

LabelId LabelDictionary::intern(std::string_view value) {
  const std::uint64_t hash = mix(hash_value(value) ^ (id_ * kMultiplier));
  ValueSlot& slot = value_cache[hash % kValueSlots];
  if (slot.dictionary == id_ && slot.hash == hash && same_text(value, *slot.text)) return slot.id;
  std::string cleaned = clean_label_value(value);
  std::lock_guard lock(mutex_);
  LabelId id = kOther;
  if (auto it = by_text_.find(cleaned); it != by_text_.end()) {
    id = it->second;
  } else if (interned_ < capacity_ && texts_.size() <= 0xFFFF) {
    id = add_locked(std::move(cleaned), false);
  } else if (!cap_logged_) {
    cap_logged_ = true;
    log::warn(log::kServer, kCapReached, label_, capacity_, kOtherValue);
  }
  slot = ValueSlot{id_, hash, &texts_[id], id};
  return id;
}

LabelId LabelDictionary::add_locked(std::string value, bool declared) {
  const auto id = static_cast<LabelId>(texts_.size());
  const std::string& text = texts_.emplace_back(std::move(value));
  by_text_.emplace(text, id);
  if (!declared) ++interned_;
  return id;
}

std::string LabelDictionary::text(LabelId id) const {
  std::lock_guard lock(mutex_);
  return texts_[id];
}

Family::Family(FamilySpec spec, std::vector<LabelDictionary*> dictionaries)
    : id_(next_family.fetch_add(1, std::memory_order_relaxed)),
      spec_(std::move(spec)),
      dictionaries_(std::move(dictionaries)) {}

Series& Family::at(std::initializer_list<std::string_view> values) {
  std::array<LabelId, kMaxLabels> ids{};
  std::size_t n = 0;
  for (auto value : values) {
    if (n == dictionaries_.size()) break;
    ids[n] = label_id(n, value);
    ++n;
  }
  return at(std::span<const LabelId>(ids.data(), dictionaries_.size()));
}

Series& Family::at_key(std::uint64_t key) {
  SeriesSlot& slot = series_cache[mix(id_ * kMultiplier ^ key) % kSeriesSlots];
  if (slot.family == id_ && slot.key == key) return *slot.series;
  Series& series = create(key);
  slot = SeriesSlot{id_, key, &series};
  return series;
}

Series& Family::create(std::uint64_t key) {
  std::lock_guard lock(mutex_);
  if (auto it = by_key_.find(key); it != by_key_.end()) return *it->second;
  std::vector<std::string> values(dictionaries_.size());
  std::uint64_t ids = key;
  for (std::size_t i = dictionaries_.size(); i-- > 0; ids >>= 16) {
    values[i] = dictionaries_[i]->text(static_cast<LabelId>(ids & 0xFFFF));
  }
  Series& series = series_.emplace_back(std::move(values), spec_);
  by_key_.emplace(key, &series);
  return series;
}

std::vector<const Series*> Family::snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<const Series*> out;
  out.reserve(series_.size());
  for (const auto& s : series_) out.push_back(&s);
  return out;
}

LabelDictionary& Registry::dictionary(std::string_view label) {
  for (auto& d : dictionaries_) {
    if (d->label() == label) return *d;
  }
  return *dictionaries_.emplace_back(std::make_unique<LabelDictionary>(std::string(label), max_label_values_));
}

Family& Registry::add(FamilySpec spec) {
  if (spec.labels.size() > Family::kMaxLabels) {
    throw std::invalid_argument(fmt::format(kTooManyLabels, spec.name, Family::kMaxLabels));
  }
  std::vector<LabelDictionary*> dictionaries;
  for (const auto& label : spec.labels) dictionaries.push_back(&dictionary(label));
  families_.push_back(std::make_unique<Family>(std::move(spec), std::move(dictionaries)));
  return *families_.back();
}

}  // namespace qf::metrics
