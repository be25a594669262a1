// The Redis store against a real redis-server on a loopback port: the bytes
// it keeps, Redis's expiry, one connection per worker loop, and failing open
// when the server is away, stops answering, or comes back.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "cache/redis_server.hpp"
#include "cache/redis_store.hpp"
#include "support/io_thread.hpp"
#include "support/log_capture.hpp"

namespace qf::cache {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using qf::test::IoThread;
using qf::testing::RedisProbe;
using qf::testing::RedisServer;

// Every store call returns within this, whatever the server does.
constexpr auto kCallBound = 3s;
// How long a test waits for the store to recover.
constexpr auto kRecoveryBound = 10s;

RedisOptions options_for(std::uint16_t port) {
  RedisOptions options;
  options.host = "127.0.0.1";
  options.port = port;
  options.key_prefix = "test:";
  // The back-off, shortened so that recovery tests take a fraction of a second.
  options.reconnect_interval = 100ms;
  return options;
}

Lookup get(IoThread& io, Store& store, const std::string& key) {
  return io.run([&]() -> awaitable<Lookup> { co_return co_await store.get(key); }, kCallBound);
}

bool put(IoThread& io, Store& store, const std::string& key, const std::string& value,
         std::chrono::seconds ttl = 60s) {
  return io.run([&]() -> awaitable<bool> { co_return co_await store.put(key, value, ttl); }, kCallBound);
}

// Retries a put until the store answers again, bounded in time.
bool recovers(IoThread& io, Store& store) {
  const auto deadline = std::chrono::steady_clock::now() + kRecoveryBound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (put(io, store, "recovery", "back")) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string every_byte() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  return bytes + std::string("\0\0tail\r\n", 8);
}

#define REQUIRE_SERVER(server) ASSERT_TRUE((server).running()) << (server).error()

TEST(RedisStore, KeepsEveryByteUnderThePrefixedKeyWithItsTtl) {
  RedisServer server;
  REQUIRE_SERVER(server);
  RedisStore store(options_for(server.port()));
  IoThread io;
  const std::string key("k\0 ey\r\n", 7);
  const std::string value = every_byte() + std::string(100000, 'x');

  ASSERT_TRUE(put(io, store, key, value, 60s));
  auto found = get(io, store, key);
  ASSERT_EQ(found.status, LookupStatus::hit);
  EXPECT_EQ(found.value, value);

  RedisProbe probe(server.port());
  auto ttl = probe.command({"TTL", "test:" + key});
  ASSERT_EQ(ttl.type, REDIS_REPLY_INTEGER);
  EXPECT_GE(ttl.integer, 1);
  EXPECT_LE(ttl.integer, 60);
  EXPECT_EQ(probe.command({"GET", "test:" + key}).text, value);
  EXPECT_EQ(store.errors(), 0u);
  EXPECT_EQ(store.backend(), "redis");
}

TEST(RedisStore, AnUnknownKeyIsAMissNotAnError) {
  RedisServer server;
  REQUIRE_SERVER(server);
  RedisStore store(options_for(server.port()));
  IoThread io;
  EXPECT_EQ(get(io, store, "never-put").status, LookupStatus::miss);
  // The prefix is part of the name: a bare key of the same name is not found.
  RedisProbe probe(server.port());
  probe.command({"SET", "bare", "value"});
  EXPECT_EQ(get(io, store, "bare").status, LookupStatus::miss);
  EXPECT_EQ(store.errors(), 0u);
}

TEST(RedisStore, RedisExpiresTheEntry) {
  RedisServer server;
  REQUIRE_SERVER(server);
  RedisStore store(options_for(server.port()));
  IoThread io;
  ASSERT_TRUE(put(io, store, "short", "lived", 1s));
  EXPECT_EQ(get(io, store, "short").status, LookupStatus::hit);
  LookupStatus status = LookupStatus::hit;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (status == LookupStatus::hit && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    status = get(io, store, "short").status;
  }
  EXPECT_EQ(status, LookupStatus::miss);
}

// Many lookups in flight on one loop share its connection; each gets its own answer.
TEST(RedisStore, ConcurrentLookupsOnOneLoopGetTheirOwnAnswers) {
  RedisServer server;
  REQUIRE_SERVER(server);
  RedisStore store(options_for(server.port()));
  IoThread io;
  constexpr int kCount = 200;
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(put(io, store, "key" + std::to_string(i), "value" + std::to_string(i)));

  auto values = io.run(
      [&]() -> awaitable<std::vector<std::string>> {
        auto executor = co_await boost::asio::this_coro::executor;
        std::vector<std::string> out(kCount);
        int done = 0;
        boost::asio::steady_timer all_done(executor, std::chrono::steady_clock::time_point::max());
        for (int i = 0; i < kCount; ++i) {
          boost::asio::co_spawn(
              executor, store.get("key" + std::to_string(i)), [&, i](std::exception_ptr, Lookup found) {
                out[i] = found.status == LookupStatus::hit ? found.value : "(not a hit)";
                if (++done == kCount) all_done.cancel();
              });
        }
        co_await all_done.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return out;
      },
      kCallBound);
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(values[i], "value" + std::to_string(i));
  RedisProbe probe(server.port());
  EXPECT_EQ(probe.clients(), 2);  // the loop's one connection and the probe
}

TEST(RedisStore, TwoWorkerLoopsShareTheStoreWithAConnectionEach) {
  RedisServer server;
  REQUIRE_SERVER(server);
  auto store = make_redis_store(options_for(server.port()));
  IoThread first;
  IoThread second;
  constexpr int kCount = 100;
  auto work = [&](IoThread& io, const std::string& name) {
    return std::async(std::launch::async, [&io, &store, name] {
      int good = 0;
      for (int i = 0; i < kCount; ++i) {
        const std::string key = name + std::to_string(i);
        if (put(io, *store, key, key + "-value") && get(io, *store, key).value == key + "-value") ++good;
      }
      return good;
    });
  };
  auto a = work(first, "first");
  auto b = work(second, "second");
  EXPECT_EQ(a.get(), kCount);
  EXPECT_EQ(b.get(), kCount);
  // What one worker put, the other finds.
  EXPECT_EQ(get(first, *store, "second7").value, "second7-value");
  EXPECT_EQ(get(second, *store, "first7").value, "first7-value");
  RedisProbe probe(server.port());
  EXPECT_EQ(probe.clients(), 3);
}

TEST(RedisStore, FailsFastWhileRedisIsDownAndRecoversWhenItStarts) {
  RedisServer server(RedisServer::Later{});
  RedisStore store(options_for(server.port()));
  IoThread io;
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(get(io, store, "k").status, LookupStatus::error);
    EXPECT_FALSE(put(io, store, "k", "v"));
  }
  EXPECT_EQ(store.errors(), 40u);

  ASSERT_TRUE(server.start()) << server.error();
  ASSERT_TRUE(recovers(io, store));
  ASSERT_TRUE(put(io, store, "k", "v"));
  EXPECT_EQ(get(io, store, "k").value, "v");
}

TEST(RedisStore, RedisKilledMidRunGivesErrorsThenRecovery) {
  RedisServer server;
  REQUIRE_SERVER(server);
  RedisStore store(options_for(server.port()));
  IoThread io;
  ASSERT_TRUE(put(io, store, "before", "1"));

  server.kill();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(get(io, store, "before").status, LookupStatus::error);
    EXPECT_FALSE(put(io, store, "during", "2"));
  }
  EXPECT_GE(store.errors(), 40u);

  // Nothing was persisted: the restarted server is empty.
  ASSERT_TRUE(server.start()) << server.error();
  ASSERT_TRUE(recovers(io, store));
  EXPECT_EQ(get(io, store, "before").status, LookupStatus::miss);
  ASSERT_TRUE(put(io, store, "after", "3"));
  EXPECT_EQ(get(io, store, "after").value, "3");
}

TEST(RedisStore, AServerThatStopsAnsweringTimesOutAndIsDropped) {
  RedisServer server;
  REQUIRE_SERVER(server);
  qf::test::LogCapture log;
  RedisStore store(options_for(server.port()));
  IoThread io;
  ASSERT_TRUE(put(io, store, "k", "v"));

  server.pause();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(get(io, store, "k").status, LookupStatus::error);
  EXPECT_TRUE(log.contains("no reply within 250 ms")) << ::testing::PrintToString(log.lines());
  server.resume();

  ASSERT_TRUE(recovers(io, store));
  EXPECT_EQ(get(io, store, "k").value, "v");
}

// A listener whose accept queue is full and never drained: connects to it
// stay unanswered, as to a host that drops packets.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    for (int& filler : fillers_) {
      filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
  }
  ~SilentListener() {
    for (int filler : fillers_) ::close(filler);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  int fillers_[3] = {-1, -1, -1};
  std::uint16_t port_ = 0;
};

TEST(RedisStore, AConnectThatIsNeverAnsweredFailsEveryCallWithinItsBound) {
  SilentListener silent;
  auto options = options_for(silent.port());
  options.connect_timeout = 300ms;
  // Every call after an attempt has timed out starts the next one, none waited for.
  options.reconnect_interval = 0ms;
  qf::test::LogCapture log;
  RedisStore store(options);
  IoThread io;
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(get(io, store, "k").status, LookupStatus::error);
    EXPECT_FALSE(put(io, store, "k", "v"));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(store.errors(), 20u);
  // The first call waited for the worker's first attempt, and said so.
  EXPECT_TRUE(log.contains("GET: still connecting after 250 ms")) << ::testing::PrintToString(log.lines());
}

// A server that accepts connections and never answers: each accepted
// connection is one connect attempt of the store.
class MuteServer {
 public:
  MuteServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 64);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~MuteServer() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

  // Connections made so far (the kernel completes them without accept).
  int connections() {
    int count = 0;
    while (true) {
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) break;
      ::close(client);
      ++count;
    }
    return count;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(RedisStore, OneConnectAttemptPerIntervalHoweverManyCalls) {
  MuteServer mute;
  auto options = options_for(mute.port());
  options.connect_timeout = 100ms;
  options.reconnect_interval = 1h;
  RedisStore store(options);
  IoThread first;
  IoThread second;
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(get(first, store, "k").status, LookupStatus::error);
    EXPECT_FALSE(put(second, store, "k", "v"));
  }
  // Give the attempts' time-outs a moment to pass, then count: one per worker loop.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(get(first, store, "k").status, LookupStatus::error);
  EXPECT_EQ(mute.connections(), 2);
  EXPECT_EQ(store.errors(), 41u);
}

TEST(RedisStore, AuthenticatesAndSelectsTheDatabase) {
  RedisServer server({"--requirepass", "s3cret", "--user", "alice", "on", ">pw", "~*", "&*", "+@all"});
  REQUIRE_SERVER(server);
  IoThread io;

  auto as_alice = parse_redis_url("redis://alice:pw@127.0.0.1:" + std::to_string(server.port()) + "/3");
  ASSERT_TRUE(as_alice);
  as_alice->key_prefix = "test:";
  RedisStore alice(*as_alice);
  ASSERT_TRUE(put(io, alice, "k", "in db 3"));
  EXPECT_EQ(get(io, alice, "k").value, "in db 3");

  auto by_password = parse_redis_url("redis://:s3cret@127.0.0.1:" + std::to_string(server.port()));
  ASSERT_TRUE(by_password);
  by_password->key_prefix = "test:";
  RedisStore default_user(*by_password);
  EXPECT_EQ(get(io, default_user, "k").status, LookupStatus::miss);  // database 0

  RedisProbe probe(server.port());
  probe.command({"AUTH", "s3cret"});
  probe.command({"SELECT", "3"});
  EXPECT_EQ(probe.command({"GET", "test:k"}).text, "in db 3");
}

TEST(RedisStore, AWrongPasswordIsAnErrorThatNamesTheRefusal) {
  RedisServer server({"--requirepass", "s3cret"});
  REQUIRE_SERVER(server);
  qf::test::LogCapture log;
  auto options = options_for(server.port());
  options.password = "wrong";
  RedisStore store(options);
  IoThread io;
  EXPECT_EQ(get(io, store, "k").status, LookupStatus::error);
  EXPECT_FALSE(put(io, store, "k", "v"));
  EXPECT_TRUE(log.contains("AUTH refused: WRONGPASS")) << ::testing::PrintToString(log.lines());
  EXPECT_FALSE(log.contains("wrong"));
}

TEST(RedisStore, LogsOnceAMinuteAndNeverKeysOrValues) {
  RedisServer server(RedisServer::Later{});
  qf::test::LogCapture log;
  RedisStore store(options_for(server.port()));
  IoThread io;
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(get(io, store, "secret-key-bytes").status, LookupStatus::error);
    EXPECT_FALSE(put(io, store, "secret-key-bytes", "secret-value-bytes"));
  }
  EXPECT_EQ(store.errors(), 60u);
  std::vector<std::string> reports;
  for (const auto& line : log.lines()) {
    if (line.find("redis cache store failed, skipping the cache: ") != std::string::npos) {
      reports.push_back(line);
    }
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
  ASSERT_EQ(reports.size(), 1u) << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(reports[0].starts_with("WARN quillfen::cache: ")) << reports[0];
  EXPECT_NE(reports[0].find("(Redis at 127.0.0.1:" + std::to_string(server.port()) + ", 1 errors so far)"),
            std::string::npos)
      << reports[0];
}

// A store destroyed while the loop goes on (a configuration reload) has its
// connection closed there; a loop destroyed before the store takes its
// connection with it.
TEST(RedisStore, ConnectionsEndWithTheirStoreOrTheirLoop) {
  RedisServer server;
  REQUIRE_SERVER(server);
  RedisProbe probe(server.port());
  auto kept = std::make_unique<RedisStore>(options_for(server.port()));
  {
    IoThread short_lived;
    ASSERT_TRUE(put(short_lived, *kept, "k", "v"));
    EXPECT_EQ(probe.clients(), 2);
  }
  IoThread io;
  {
    RedisStore old_store(options_for(server.port()));
    ASSERT_TRUE(put(io, old_store, "k", "v"));
  }
  EXPECT_EQ(get(io, *kept, "k").value, "v");
  // The loop's connection of the old store closed on that lookup; the
  // short-lived loop's went with it. Closing is asynchronous on the server's side.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (probe.clients() != 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(probe.clients(), 2);
}

}  // namespace
}  // namespace qf::cache
