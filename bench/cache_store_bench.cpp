// The embedded store's choice, measured: a lookup and an insert of a 2 KB
// answer in SQLite (WAL, as the disk store opens it) and in LMDB, each on
// its own temporary directory with 5,000 entries in place. The crash side of
// the choice is tests/app/cache_crash_test.cpp (kill -9 during inserts).
//
//   bench_cache_store                     both stores
//   bench_cache_store --benchmark_filter=Lmdb
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <string>

#include "cache/disk_store.hpp"

namespace {

constexpr int kEntries = 5000;
const std::string kAnswer(2048, 'a');

std::filesystem::path temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qf-store-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

std::string key_of(int i) { return "key-" + std::to_string(i) + std::string(50, 'k'); }

// ---- SQLite, through the store itself ------------------------------------------------

template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> call) {
  auto result = boost::asio::co_spawn(io, std::move(call), boost::asio::use_future);
  io.restart();
  io.run();
  return result.get();
}

void SqliteLookup(benchmark::State& state) {
  const auto dir = temp_dir();
  {
    qf::cache::DiskStore store({dir, 1ull << 30});
    boost::asio::io_context io;
    for (int i = 0; i < kEntries; ++i) run(io, store.put(key_of(i), kAnswer, std::chrono::seconds(3600)));
    store.wait_for_writes();
    int i = 0;
    for (auto _ : state) {
      auto found = run(io, store.get(key_of(i++ % kEntries)));
      benchmark::DoNotOptimize(found);
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(SqliteLookup);

void SqliteInsert(benchmark::State& state) {
  const auto dir = temp_dir();
  {
    qf::cache::DiskStore store({dir, 1ull << 30});
    boost::asio::io_context io;
    int i = 0;
    // Waited for to its commit: the cost of the insert, not of handing it over.
    for (auto _ : state) {
      benchmark::DoNotOptimize(run(io, store.put(key_of(i++), kAnswer, std::chrono::seconds(3600))));
      store.wait_for_writes();
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(SqliteInsert);

// ---- LMDB, the same work by hand -----------------------------------------------------

struct Lmdb {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  explicit Lmdb(const std::filesystem::path& dir) {
    mdb_env_create(&env);
    mdb_env_set_mapsize(env, 1ull << 30);
    if (mdb_env_open(env, dir.c_str(), MDB_NOTLS, 0600) != 0) std::abort();
    MDB_txn* txn = nullptr;
    mdb_txn_begin(env, nullptr, 0, &txn);
    mdb_dbi_open(txn, nullptr, 0, &dbi);
    mdb_txn_commit(txn);
  }
  ~Lmdb() { mdb_env_close(env); }
  void put(const std::string& key, const std::string& value) {
    MDB_txn* txn = nullptr;
    mdb_txn_begin(env, nullptr, 0, &txn);
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    MDB_val v{value.size(), const_cast<char*>(value.data())};
    mdb_put(txn, dbi, &k, &v, 0);
    mdb_txn_commit(txn);
  }
  std::string get(const std::string& key) {
    MDB_txn* txn = nullptr;
    mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    MDB_val v{};
    std::string out;
    if (mdb_get(txn, dbi, &k, &v) == 0) out.assign(static_cast<const char*>(v.mv_data), v.mv_size);
    mdb_txn_abort(txn);
    return out;
  }
};

void LmdbLookup(benchmark::State& state) {
  const auto dir = temp_dir();
  {
    Lmdb db(dir);
    for (int i = 0; i < kEntries; ++i) db.put(key_of(i), kAnswer);
    int i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(db.get(key_of(i++ % kEntries)));
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(LmdbLookup);

// Committed with its default durability (a sync per transaction), which is
// what makes LMDB crash-safe without a checksum of its own.
void LmdbInsert(benchmark::State& state) {
  const auto dir = temp_dir();
  {
    Lmdb db(dir);
    int i = 0;
    for (auto _ : state) db.put(key_of(i++), kAnswer);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(LmdbInsert);

}  // namespace

BENCHMARK_MAIN();
