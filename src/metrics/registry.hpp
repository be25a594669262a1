#pragma once
// Metric families with per-thread shards. A family is declared once with its
// name, help, type and label names. Label values are interned into small ids
// (one dictionary per label name, capped); a series is found by its ids in a
// per-thread cache, so the hot path takes no lock and allocates nothing once
// the series exists, and recorded with relaxed atomic additions into the
// calling thread's shard. Shards are summed when the exposition is written.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qf::metrics {

enum class Kind { Counter, Gauge, Histogram };

// Shards per series. The first kShards - 1 threads that record each own one
// and write it alone (a plain load and store, no locked instruction); later
// threads share the last one with atomic additions.
inline constexpr std::size_t kShards = 16;
// The longest label value kept; a longer one is cut at a UTF-8 boundary.
inline constexpr std::size_t kMaxLabelValueBytes = 256;
// The value every label value past a family's cap is counted under.
inline constexpr std::string_view kOtherValue = "other";

struct ThreadShard {
  static constexpr std::uint32_t kUnassigned = ~std::uint32_t{0};
  std::uint32_t index = kUnassigned;
  bool exclusive = false;
};
// Constant-initialised, so reading it needs no per-access initialisation check.
inline thread_local ThreadShard thread_shard_slot{};
void assign_thread_shard(ThreadShard& shard);

// The calling thread's shard, assigned on its first use.
inline const ThreadShard& thread_shard() {
  if (thread_shard_slot.index == ThreadShard::kUnassigned) [[unlikely]] {
    assign_thread_shard(thread_shard_slot);
  }
  return thread_shard_slot;
}

// Counters of one series: one block per shard, each block on its own cache
// lines, so two workers never write the same line.
class Cells {
 public:
  explicit Cells(std::size_t width);
  void add(std::size_t cell, std::uint64_t amount) { add(thread_shard(), cell, amount); }
  // Two cells of one observation (a bucket and the sum), one shard lookup.
  void add(std::size_t cell, std::uint64_t amount, std::size_t other_cell, std::uint64_t other_amount) {
    const ThreadShard& shard = thread_shard();
    add(shard, cell, amount);
    add(shard, other_cell, other_amount);
  }
  // The sum over all shards.
  std::uint64_t total(std::size_t cell) const;
  std::size_t width() const { return width_; }

 private:
  void add(const ThreadShard& shard, std::size_t cell, std::uint64_t amount) {
    auto& counter = at(shard.index, cell);
    if (shard.exclusive) {
      counter.store(counter.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
    } else {
      counter.fetch_add(amount, std::memory_order_relaxed);
    }
  }

  static constexpr std::size_t kPerLine = 8;
  struct alignas(64) Line {
    std::atomic<std::uint64_t> v[kPerLine];
  };
  std::atomic<std::uint64_t>& at(std::size_t shard, std::size_t cell) const {
    return lines_[shard * lines_per_shard_ + cell / kPerLine].v[cell % kPerLine];
  }

  std::size_t width_;
  std::size_t lines_per_shard_;
  std::unique_ptr<Line[]> lines_;
};

struct FamilySpec {
  std::string name;
  std::string help;
  Kind kind = Kind::Counter;
  std::vector<std::string> labels{};
  // Histograms: upper bounds in the recorded unit (integers), ascending.
  std::vector<std::uint64_t> bounds{};
  // What one recorded unit is in the exposed unit: exposed = recorded / divisor
  // (nanoseconds → seconds: 1e9).
  double divisor = 1.0;
};

// A label value interned in its label's dictionary.
using LabelId = std::uint16_t;

// The values one label name takes, across every family that has the label:
// each value gets a small id once, so that finding a series compares ids,
// not texts. Values declared by the service (fixed label values) always get
// an id; at most `capacity` further values do, and the rest get the id of
// "other" (id 0). Ids stay valid as long as the dictionary.
class LabelDictionary {
 public:
  static constexpr LabelId kOther = 0;
  // Room left in the id space for declared values.
  static constexpr std::size_t kMaxCapacity = 0xF000;

  LabelDictionary(std::string label, std::size_t capacity);
  LabelDictionary(const LabelDictionary&) = delete;
  LabelDictionary& operator=(const LabelDictionary&) = delete;

  // A value the service itself records (not counted against the capacity).
  LabelId declare(std::string_view value);
  // The id of a value from outside: a per-thread cache, else the lock.
  // Invalid UTF-8 is replaced and long values are cut first.
  LabelId intern(std::string_view value);
  std::string text(LabelId id) const;
  const std::string& label() const { return label_; }

 private:
  LabelId add_locked(std::string value, bool declared);

  std::uint64_t id_;
  std::string label_;
  std::size_t capacity_;
  mutable std::mutex mutex_;
  // Elements never move, so the per-thread caches may point at them.
  std::deque<std::string> texts_;
  std::unordered_map<std::string_view, LabelId> by_text_;
  std::size_t interned_ = 0;
  bool cap_logged_ = false;
};

class Series {
 public:
  Series(std::vector<std::string> values, const FamilySpec& spec);

  // Counter: +n. Gauge: +n / -n. Histogram: one observation.
  void add(std::uint64_t n = 1) { cells_.add(0, n); }
  void sub(std::uint64_t n = 1) { cells_.add(0, ~n + 1); }
  void observe(std::uint64_t value);
  // Gauges of the "last value" kind (set rather than added). Unchanged
  // values are not written again: the line stays shared between the workers
  // that read it instead of moving to each writer.
  void set(std::int64_t value) {
    if (has_last_.load(std::memory_order_relaxed) && last_.load(std::memory_order_relaxed) == value) return;
    last_.store(value, std::memory_order_relaxed);
    has_last_.store(true, std::memory_order_relaxed);
  }

  const std::vector<std::string>& values() const { return values_; }
  const Cells& cells() const { return cells_; }
  bool has_last() const { return has_last_.load(std::memory_order_relaxed); }
  std::int64_t last() const { return last_.load(std::memory_order_relaxed); }

 private:
  std::vector<std::string> values_;
  // The family's bucket bounds, held directly: one load less per observation.
  std::span<const std::uint64_t> bounds_;
  Cells cells_;
  std::atomic<std::int64_t> last_{0};
  std::atomic<bool> has_last_{false};
};

class Family {
 public:
  // A series is keyed by its labels' ids packed into one word.
  static constexpr std::size_t kMaxLabels = 4;

  // One dictionary per label name, in the order the family lists them.
  Family(FamilySpec spec, std::vector<LabelDictionary*> dictionaries);
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  // The id of a value of the label at `index`.
  LabelId label_id(std::size_t index, std::string_view value) { return dictionaries_[index]->intern(value); }
  // The id of a fixed value of the label at `index`, outside its cap.
  LabelId declare(std::size_t index, std::string_view value) { return dictionaries_[index]->declare(value); }

  // The series of these label ids (one per label name, in order): a lookup
  // in a per-thread cache that compares two words.
  Series& at(std::span<const LabelId> ids) {
    std::uint64_t key = 0;
    for (LabelId id : ids) key = (key << 16) | id;
    return at_key(key);
  }
  Series& at(std::initializer_list<LabelId> ids) { return at(std::span<const LabelId>(ids.begin(), ids.size())); }
  // The series of these label values, interned first.
  Series& at(std::initializer_list<std::string_view> values);
  // The one series of a family without labels.
  Series& unlabelled() { return at_key(0); }

  const FamilySpec& spec() const { return spec_; }
  // The series in creation order; each stays valid as long as the family.
  std::vector<const Series*> snapshot() const;

 private:
  Series& at_key(std::uint64_t key);
  Series& create(std::uint64_t key);

  std::uint64_t id_;
  FamilySpec spec_;
  std::vector<LabelDictionary*> dictionaries_;
  mutable std::mutex mutex_;
  std::deque<Series> series_;
  std::unordered_map<std::uint64_t, Series*> by_key_;
};

class Registry {
 public:
  explicit Registry(std::size_t max_label_values = 100) : max_label_values_(max_label_values) {}
  // Declared before use, at start-up, with at most Family::kMaxLabels
  // label names.
  Family& add(FamilySpec spec);
  // The dictionary of a label name, shared by the families that have it.
  LabelDictionary& dictionary(std::string_view label);
  std::span<const std::unique_ptr<Family>> families() const { return families_; }
  std::size_t max_label_values() const { return max_label_values_; }

 private:
  std::size_t max_label_values_;
  std::vector<std::unique_ptr<LabelDictionary>> dictionaries_;
  std::vector<std::unique_ptr<Family>> families_;
};

// Label value as it may be exposed: invalid UTF-8 replaced by U+FFFD, cut to
// kMaxLabelValueBytes at a character boundary.
std::string clean_label_value(std::string_view value);

}  // namespace qf::metrics
