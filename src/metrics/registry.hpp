#pragma once
// Metric families with per-thread shards. A family is declared once with its
// name, help, type and label names; a series is found by its label values
// (a per-thread cache, so the hot path takes no lock and allocates nothing
// once the series exists) and recorded with relaxed atomic additions into the
// calling thread's shard. Shards are summed when the exposition is written.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <set>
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
  void add(std::size_t cell, std::uint64_t amount) {
    const ThreadShard& shard = thread_shard();
    auto& counter = at(shard.index, cell);
    if (shard.exclusive) {
      counter.store(counter.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
    } else {
      counter.fetch_add(amount, std::memory_order_relaxed);
    }
  }
  // The sum over all shards.
  std::uint64_t total(std::size_t cell) const;
  std::size_t width() const { return width_; }

 private:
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

class Series {
 public:
  Series(std::vector<std::string> values, const FamilySpec& spec);

  // Counter: +n. Gauge: +n / -n. Histogram: one observation.
  void add(std::uint64_t n = 1) { cells_.add(0, n); }
  void sub(std::uint64_t n = 1) { cells_.add(0, ~n + 1); }
  void observe(std::uint64_t value);
  // Gauges of the "last value" kind (set rather than added).
  void set(std::int64_t value) {
    last_.store(value, std::memory_order_relaxed);
    has_last_.store(true, std::memory_order_relaxed);
  }

  const std::vector<std::string>& values() const { return values_; }
  bool has_values(std::span<const std::string_view> values) const;
  const Cells& cells() const { return cells_; }
  bool has_last() const { return has_last_.load(std::memory_order_relaxed); }
  std::int64_t last() const { return last_.load(std::memory_order_relaxed); }

 private:
  std::vector<std::string> values_;
  const std::vector<std::uint64_t>* bounds_;
  Cells cells_;
  std::atomic<std::int64_t> last_{0};
  std::atomic<bool> has_last_{false};
};

class Family {
 public:
  Family(FamilySpec spec, std::size_t max_label_values);
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  // The series of these label values (one per label name, in order). Values
  // past the cap are folded into "other", invalid UTF-8 is replaced.
  Series& at(std::initializer_list<std::string_view> values) {
    return at(std::span<const std::string_view>(values.begin(), values.size()));
  }
  Series& at(std::span<const std::string_view> values);
  // The one series of a family without labels.
  Series& unlabelled() { return at(std::span<const std::string_view>()); }

  const FamilySpec& spec() const { return spec_; }
  // The series in creation order; each stays valid as long as the family.
  std::vector<const Series*> snapshot() const;

 private:
  Series& create(std::span<const std::string_view> values);

  std::uint64_t id_;
  FamilySpec spec_;
  std::size_t max_label_values_;
  mutable std::mutex mutex_;
  std::deque<Series> series_;
  std::unordered_map<std::string, Series*> by_key_;
  std::vector<std::set<std::string, std::less<>>> seen_;
  bool cap_logged_ = false;
};

class Registry {
 public:
  explicit Registry(std::size_t max_label_values = 100) : max_label_values_(max_label_values) {}
  Family& add(FamilySpec spec);
  std::span<const std::unique_ptr<Family>> families() const { return families_; }
  std::size_t max_label_values() const { return max_label_values_; }

 private:
  std::size_t max_label_values_;
  std::vector<std::unique_ptr<Family>> families_;
};

// Label value as it may be exposed: invalid UTF-8 replaced by U+FFFD, cut to
// kMaxLabelValueBytes at a character boundary.
std::string clean_label_value(std::string_view value);

}  // namespace qf::metrics
