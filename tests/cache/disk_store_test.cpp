// The disk store on its own: the directory is private, entries expire, the
// size bound evicts oldest first, and a broken directory or database fails
// open (errors, never exceptions).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <string>

#include "cache/disk_store.hpp"
#include "support/temp_dir.hpp"

namespace qf::cache {
namespace {

using namespace std::chrono_literals;
using qf::test::TempDir;

// Runs one store call to its end on a loop of its own.
template <class T>
T run(boost::asio::awaitable<T> call) {
  // The loop returns as soon as the call has finished, with 10 s as its limit. The future rethrows
  // whatever the coroutine threw, so an exception from the store would fail the test.
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, std::move(call), boost::asio::use_future);
  io.run_for(10s);
  return result.get();
}

// An insert, waited for to its end.
bool kept(DiskStore& store, std::string key, std::string value, std::chrono::seconds ttl) {
  // The insert may be accepted before it is written, so the writes are awaited; a get straight
  // after this then sees the entry.
  const bool accepted = run(store.put(std::move(key), std::move(value), ttl));
  store.wait_for_writes();
  return accepted;
}

TEST(DiskStore, CreatesItsDirectoryPrivateAndServesWhatItKept) {
  TempDir tmp("qf-cache");
  // Neither level exists yet, so the store has to create both, and both are checked for owner-only
  // access.
  const auto dir = tmp.path() / "a" / "b";
  DiskStore store({dir, 1 << 20});
  struct stat info {};
  ASSERT_EQ(::stat(dir.c_str(), &info), 0);
  // The mask drops the file type bits from the mode and leaves the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((tmp.path() / "a").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  EXPECT_EQ(run(store.get("k")).status, LookupStatus::miss);
  // The length is given because a plain C string would end at the zero byte and the test would
  // store only "v".
  EXPECT_TRUE(kept(store, "k", std::string("v\0w", 3), 60s));
  const auto hit = run(store.get("k"));
  EXPECT_EQ(hit.status, LookupStatus::hit);
  EXPECT_EQ(hit.value, std::string("v\0w", 3));
  EXPECT_TRUE(kept(store, "k", "second", 60s));
  EXPECT_EQ(run(store.get("k")).value, "second");
}

// Two stores in one process play the two processes. Both are open before the insert, so the second
// must look in the database and not rely on what it found when it opened.
TEST(DiskStore, SecondProcessOnTheSameDirectorySeesTheEntries) {
  TempDir tmp("qf-cache");
  DiskStore first({tmp.path(), 1 << 20});
  DiskStore second({tmp.path(), 1 << 20});
  EXPECT_TRUE(kept(first, "k", "from the first", 60s));
  EXPECT_EQ(run(second.get("k")).value, "from the first");
}

TEST(DiskStore, EntriesExpire) {
  TempDir tmp("qf-cache");
  DiskStore store({tmp.path(), 1 << 20});
  EXPECT_TRUE(kept(store, "k", "v", 1s));
  EXPECT_EQ(run(store.get("k")).status, LookupStatus::hit);
  // Sleeps 100 ms past the one-second lifetime.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(run(store.get("k")).status, LookupStatus::miss);
}

// Two values take 80,000 bytes and fit in the bound; the third would make 120,000, and dropping
// one entry is enough to get back under it.
TEST(DiskStore, SizeBoundEvictsOldestFirst) {
  TempDir tmp("qf-cache");
  const std::string value(40'000, 'x');
  DiskStore store({tmp.path(), 100'000});
  for (const char* key : {"first", "second"}) {
    EXPECT_TRUE(kept(store, key, value, 60s));
    // Keeps the insert times apart, so that which entry is oldest is not in doubt.
    std::this_thread::sleep_for(5ms);
  }
  // Reading the first entry just before the third insert shows that a hit does not renew its age:
  // it is still the one evicted.
  EXPECT_EQ(run(store.get("first")).status, LookupStatus::hit);
  EXPECT_TRUE(kept(store, "third", value, 60s));
  EXPECT_EQ(run(store.get("first")).status, LookupStatus::miss);
  EXPECT_EQ(run(store.get("second")).status, LookupStatus::hit);
  EXPECT_EQ(run(store.get("third")).status, LookupStatus::hit);
  EXPECT_LE(store.stored_bytes(), 100'000u);
}

TEST(DiskStore, UnusableDirectoryOrDatabaseFailsOpen) {
  TempDir tmp("qf-cache");
  std::ofstream(tmp.path() / "file") << "not a directory";
  // The parent is a regular file, so the directory cannot be created. The constructor must get
  // through this without throwing, and the calls below then report it.
  DiskStore under_file({tmp.path() / "file" / "cache", 1 << 20});
  // An error is kept distinct from a miss, so a caller can tell a broken store from an absent
  // entry.
  EXPECT_EQ(run(under_file.get("k")).status, LookupStatus::error);
  EXPECT_FALSE(kept(under_file, "k", "v", 60s));

  std::filesystem::create_directory(tmp.path() / "corrupt");
  // Written under the store's own database name, so the store opens these 8192 bytes as its
  // database and finds that they are not one.
  std::ofstream(tmp.path() / "corrupt" / std::string(kDiskFileName)) << std::string(8192, 'g');
  DiskStore corrupt({tmp.path() / "corrupt", 1 << 20});
  EXPECT_EQ(run(corrupt.get("k")).status, LookupStatus::error);
  EXPECT_FALSE(kept(corrupt, "k", "v", 60s));
}

}  // namespace
}  // namespace qf::cache

