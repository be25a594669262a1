/*
 * Turns a cache lookup or insert into one Redis command on the calling loop's connection and maps
 * the reply onto the store's results. A call takes the connection for the executor it runs on,
 * prefixes the key, awaits the command and sorts the outcome: a fault from the connection, an
 * error reply, an unexpected reply or success. Failures go to the shared count and log, except
 * cancelled commands, and reach the caller as an error or false.
 */
#include "cache/redis_store.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <array>

#include "cache/redis_loops.hpp"
#include "cache/redis_shared.hpp"

namespace qf::cache {
namespace {

constexpr std::string_view kBackend = "redis";
constexpr std::string_view kGet = "GET";
constexpr std::string_view kSet = "SET";
constexpr std::string_view kExpire = "EX";
constexpr std::string_view kFailed = "{}: {}";
constexpr std::string_view kErrorReply = "{} answered {}";
constexpr std::string_view kUnexpectedReply = "{} gave an unexpected reply";
constexpr std::string_view kOk = "OK";

// The longest error code quoted from an error reply.
constexpr std::size_t kMaxErrorCode = 32;

// Only the code of an error reply ("WRONGTYPE", "OOM"): the rest of its
// text may quote the command's arguments, key and value included.
std::string_view error_code(std::string_view text) {
  // find gives npos when there is no space, so the min covers that case and caps the length too:
  // "OOM command not allowed" yields "OOM", a single 40-character word its first 32 characters.
  return text.substr(0, std::min(text.find(' '), kMaxErrorCode));
}

}  // namespace

RedisStore::RedisStore(RedisOptions options) : shared_(std::make_shared<RedisShared>(std::move(options))) {}

RedisStore::~RedisStore() { shared_->retire(); }

std::string_view RedisStore::backend() const { return kBackend; }

std::uint64_t RedisStore::errors() const { return shared_->errors(); }

boost::asio::awaitable<Lookup> RedisStore::get(std::string key) {
  auto connection = RedisLoops::connection(co_await boost::asio::this_coro::executor, shared_);
  const std::string name = shared_->options().key_prefix + key;
  // The arguments are views, so name has to live in this coroutine's frame until the await is
  // done; a temporary string here would leave a dangling view.
  const std::array<std::string_view, 2> args{kGet, name};
  auto result = co_await connection->run(args);
  if (!result) {
    if (result.error().kind != RedisFault::Kind::cancelled) shared_->failed(fmt::format(kFailed, kGet, result.error().reason));
    co_return Lookup{LookupStatus::error, {}};
  }
  switch (result->kind) {
    case RedisReply::Kind::string: co_return Lookup{LookupStatus::hit, std::move(result->text)};
    case RedisReply::Kind::nil: co_return Lookup{LookupStatus::miss, {}};
    case RedisReply::Kind::error: shared_->failed(fmt::format(kErrorReply, kGet, error_code(result->text))); break;
    default: shared_->failed(fmt::format(kUnexpectedReply, kGet)); break;
  }
  co_return Lookup{LookupStatus::error, {}};
}

boost::asio::awaitable<bool> RedisStore::put(std::string key, std::string value, std::chrono::seconds ttl) {
  auto connection = RedisLoops::connection(co_await boost::asio::this_coro::executor, shared_);
  const std::string name = shared_->options().key_prefix + key;
  // Redis refuses an expiry of 0 or less, so a ttl of 0 or -5 seconds is sent as "1".
  const std::string seconds = std::to_string(std::max<std::chrono::seconds::rep>(ttl.count(), 1));
  const std::array<std::string_view, 5> args{kSet, name, value, kExpire, seconds};
  auto result = co_await connection->run(args);
  if (!result) {
    if (result.error().kind != RedisFault::Kind::cancelled) shared_->failed(fmt::format(kFailed, kSet, result.error().reason));
    co_return false;
  }
  // Success needs both the status kind and the text OK; a string reply with the same text is
  // counted as unexpected.
  if (result->kind == RedisReply::Kind::status && result->text == kOk) co_return true;
  if (result->kind == RedisReply::Kind::error) {
    shared_->failed(fmt::format(kErrorReply, kSet, error_code(result->text)));
  } else {
    shared_->failed(fmt::format(kUnexpectedReply, kSet));
  }
  co_return false;
}

std::unique_ptr<Store> make_redis_store(RedisOptions options) { return std::make_unique<RedisStore>(std::move(options)); }

}  // namespace qf::cache
