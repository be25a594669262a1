#pragma once
// The embedded store: one SQLite database in WAL mode under cache_dir.
// Chosen over LMDB after measuring both (bench/cache_store_bench.cpp): both
// answer a lookup in microseconds, far below a request's own cost, and
// SQLite gives the expiry and the oldest-first size bound as two indexed
// deletes, lets several processes share the file with its own locks, and
// rolls back a transaction cut short by a crash.
//
// Lookups run on the caller's worker (a read in WAL mode never waits for the
// writer); inserts and evictions run on the store's own writer thread, which
// the caller does not wait for (put reports the insert accepted).

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cache/failure_log.hpp"
#include "cache/store.hpp"

struct sqlite3;

namespace qf::cache {

struct DiskOptions {
  std::filesystem::path dir;
  std::uint64_t max_bytes = 512ull * 1024 * 1024;
};

// The database file inside the cache directory.
inline constexpr std::string_view kDiskFileName = "answers.sqlite3";

class DiskStore final : public Store {
 public:
  explicit DiskStore(DiskOptions options);
  ~DiskStore() override;

  std::string_view backend() const override { return "disk"; }
  boost::asio::awaitable<Lookup> get(std::string key) override;
  boost::asio::awaitable<bool> put(std::string key, std::string value, std::chrono::seconds ttl) override;

  // Bytes of answers held now (for tests and the bench); 0 when unreadable.
  std::uint64_t stored_bytes();
  // Answers held now, whoever wrote them (for tests); 0 when unreadable.
  std::uint64_t entries();
  // Blocks until the inserts handed over so far are done (tests, bench).
  void wait_for_writes();

 private:
  struct Connection;
  std::unique_ptr<Connection> take_reader();
  void give_back(std::unique_ptr<Connection> reader);
  bool write(const std::string& key, const std::string& value, std::chrono::seconds ttl);
  bool ensure_writer();
  // Inserts are refused at once for a while (a broken directory or file).
  void mark_unusable();

  DiskOptions options_;
  std::filesystem::path file_;
  std::mutex readers_mutex_;
  std::vector<std::unique_ptr<Connection>> readers_;
  // Touched only on the writer thread.
  std::unique_ptr<Connection> writer_;
  std::chrono::steady_clock::time_point writer_retry_{};
  std::atomic<int> pending_writes_{0};
  std::atomic<std::int64_t> unusable_until_ns_{0};
  boost::asio::thread_pool writer_thread_{1};
  FailureLog failures_;
};

}  // namespace qf::cache
