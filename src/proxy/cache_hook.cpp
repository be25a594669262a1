/*
 * Carries one request through the response cache. CacheStep::begin reads the request's wishes and
 * canonical text, route settles permission and derives the key once the target is known, serve_hit
 * tries to answer from the store, and finish labels a fresh answer and arranges for it to be kept.
 * The calls need that order, with skip in place of route for a request that is to bypass the
 * cache. The state they share is whether to look up, whether to keep, and the result so far;
 * without a cache each step leaves the request untouched.
 */
#include "proxy/cache_hook.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <simdjson.h>

#include <charconv>
#include <utility>

#include "cache/answer_streams.hpp"
#include "cache/store_factory.hpp"

namespace qf {
namespace {

constexpr std::string_view kCacheControl = "cache-control";
constexpr std::string_view kNoCache = "no-cache";
constexpr std::string_view kNoStore = "no-store";
constexpr std::string_view kContentType = "content-type";
constexpr std::string_view kEventStream = "text/event-stream";
constexpr std::string_view kNoBuffering = "x-accel-buffering";
constexpr std::string_view kNo = "no";
constexpr std::string_view kLocalTarget = "local";
constexpr std::string_view kUsage = "usage";
constexpr std::uint64_t kSecondsPerMinute = 60;

// Seconds as a plain decimal number; anything else is ignored.
std::optional<std::uint64_t> seconds_in(const std::string* value) {
  if (value == nullptr || value->empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), seconds);
  // Text left over after the digits voids the value, so "60s", "1.5" and " 60" are ignored rather
  // than partly read.
  if (ec != std::errc{} || end != value->data() + value->size()) return std::nullopt;
  return seconds;
}

// One piece already in memory: a cached answer's event stream.
class StoredEvents final : public net::BodyStream {
 public:
  explicit StoredEvents(std::string events) : events_(std::move(events)) {}
  boost::asio::awaitable<net::BodyPiece> next() override {
    // The flag is needed because the text is moved out on the first call. Empty events end at once
    // instead of sending an empty piece.
    if (sent_ || events_.empty()) co_return net::BodyPiece::end();
    sent_ = true;
    co_return net::BodyPiece::chunk(std::move(events_));
  }
  bool ready() const override { return true; }

 private:
  std::string events_;
  bool sent_ = false;
};

// Relays a fresh stream unchanged and, once it has ended whole, keeps the
// plain answer it adds up to. A stream cut short or failed keeps nothing.
class KeepingStream final : public net::BodyStream {
 public:
  KeepingStream(std::unique_ptr<net::BodyStream> inner, std::shared_ptr<cache::ResponseCache> cache,
                cache::AnswerForm form, std::string key, std::chrono::seconds ttl)
      : inner_(std::move(inner)),
        cache_(std::move(cache)),
        form_(form),
        collector_(form == cache::AnswerForm::Messages ? cache::StreamCollector::Form::Messages
                                                       : cache::StreamCollector::Form::Chat),
        key_(std::move(key)),
        ttl_(ttl) {}

  boost::asio::awaitable<net::BodyPiece> next() override {
    auto piece = co_await inner_->next();
    if (piece.kind == net::BodyPiece::Kind::Data) {
      // The collector sees each data piece before it is passed on, and the piece itself is left as
      // it came.
      collector_.feed(piece.data);
    } else if (piece.kind == net::BodyPiece::Kind::End && !cut_) {
      // Reached only at a regular end without a cut; a failure piece matches neither branch. When
      // the collector cannot form a whole answer, nothing is stored.
      if (auto plain = collector_.finish()) {
        auto executor = co_await boost::asio::this_coro::executor;
        // Detached, so the client's end piece does not wait for the store to complete. The key is
        // moved away here, as the stream has no further use for it.
        boost::asio::co_spawn(executor,
                              cache::ResponseCache::keep(cache_, std::move(key_), {form_, std::move(*plain)}, ttl_),
                              boost::asio::detached);
      }
    }
    co_return piece;
  }
  bool ready() const override { return inner_->ready(); }
  void cut() override {
    // Remembered because the inner stream may still report a regular end after a cut, and the part
    // collected so far must not be stored as a full answer.
    cut_ = true;
    inner_->cut();
  }

 private:
  std::unique_ptr<net::BodyStream> inner_;
  std::shared_ptr<cache::ResponseCache> cache_;
  cache::AnswerForm form_;
  cache::StreamCollector collector_;
  std::string key_;
  std::chrono::seconds ttl_;
  bool cut_ = false;
};

// Token counts of a stored answer, in either API's names. On the hit path:
// read with simdjson rather than built into a value tree.
pricing::Usage usage_of(const cache::StoredAnswer& answer) {
  // One parser per thread lets its buffers be reused between hits. The elements below point into
  // it, so they must be read before the next parse on this thread; the function has no suspension
  // point where another could slip in.
  thread_local simdjson::dom::parser parser;
  pricing::Usage usage;
  simdjson::dom::element root;
  if (parser.parse(answer.body).get(root) != simdjson::SUCCESS) return usage;
  simdjson::dom::element counts;
  if (root[kUsage].get(counts) != simdjson::SUCCESS) return usage;
  const bool chat = answer.form == cache::AnswerForm::Chat;
  std::uint64_t n = 0;
  // A missing or unreadable count stays 0. The cached share is not read, so a hit is later valued
  // at the full input price.
  if (counts[chat ? "prompt_tokens" : "input_tokens"].get(n) == simdjson::SUCCESS) usage.input = n;
  if (counts[chat ? "completion_tokens" : "output_tokens"].get(n) == simdjson::SUCCESS) usage.output = n;
  return usage;
}

net::Response streamed_hit(std::string events) {
  net::Response response;
  response.status = 200;
  response.headers.push_back({std::string(kContentType), std::string(kEventStream)});
  response.headers.push_back({std::string(kCacheControl), std::string(kNoCache)});
  response.headers.push_back({std::string(kNoBuffering), std::string(kNo)});
  response.stream = std::make_unique<StoredEvents>(std::move(events));
  return response;
}

outcome::CacheUse use_of(cache::CacheResult result) {
  switch (result) {
    case cache::CacheResult::Hit:
      return outcome::CacheUse::Hit;
    case cache::CacheResult::Miss:
      return outcome::CacheUse::Miss;
    case cache::CacheResult::Bypass:
      return outcome::CacheUse::Bypass;
  }
  // Covers a value outside the listed cases; leaving out a default label lets the compiler warn
  // when a new result is added.
  return outcome::CacheUse::None;
}

}  // namespace

std::shared_ptr<cache::ResponseCache> response_cache_for(const Config& config,
                                                         std::shared_ptr<cache::ResponseCache> current) {
  if (!config.cache.serves()) return nullptr;
  // With matching settings the same object is returned, so its entries and figures survive a
  // configuration change. Otherwise a new cache takes its place, and null means caching is off.
  if (current && current->settings_match(config.cache)) return current;
  return std::make_shared<cache::ResponseCache>(cache::make_store(config.cache), config.cache);
}

std::string cache_target(const Config& config, const RouteDecision& decision,
                         const std::optional<std::string>& client_key) {
  // Local decisions share one target, whichever local server would answer. Remote ones use the
  // upstream's configured name, or its URL when it has none, so answers from different upstreams
  // get different keys.
  if (decision.local()) return std::string(kLocalTarget);
  const auto selection = config.resolve_upstream(decision.model, client_key);
  const auto name = config.upstream_name_of(selection.url);
  return std::string(name.empty() ? std::string_view(selection.url) : name);
}

CacheStep CacheStep::begin(const AppState& state, const net::Headers& headers, std::string_view body,
                           cache::AnswerForm form) {
  CacheStep step;
  if (!state.response_cache || !state.config.cache.serves()) return step;
  step.cache_ = state.response_cache;
  step.form_ = form;
  step.ttl_ = std::chrono::seconds(state.config.cache.ttl_minutes * kSecondsPerMinute);
  if (const auto asked = seconds_in(net::find_header(headers, kCacheTtlHeader))) {
    // The header can shorten the lifetime but not extend it: with 10 minutes configured, 60 gives
    // 60 s and 3600 stays at 600 s.
    step.ttl_ = std::min(step.ttl_, std::chrono::seconds(*asked));
  }
  const auto* control = net::find_header(headers, kCacheControl);
  const bool no_store = control != nullptr && net::lists_token(*control, kNoStore);
  const bool no_cache = control != nullptr && net::lists_token(*control, kNoCache);
  // A lifetime of 0 stops keeping but still allows a lookup, and no-store stops both.
  step.keep_ = !no_store && step.ttl_.count() > 0;
  // no-cache only stops the lookup, so the fresh answer may still be kept. Such a request counts
  // as a bypass.
  step.look_up_ = !no_store && !no_cache;
  // The canonical text is made only if a lookup or a store could use it. If the body yields none,
  // there is nothing to build a key from and both are switched off.
  if (step.keep_ || step.look_up_) step.canonical_ = cache::canonical_request(body);
  if (!step.canonical_) step.keep_ = step.look_up_ = false;
  step.result_ = step.look_up_ ? cache::CacheResult::Miss : cache::CacheResult::Bypass;
  return step;
}

void CacheStep::route(const AppState& state, const std::optional<std::string>& profile,
                      const RouteDecision& decision, const std::optional<std::string>& client_key,
                      RequestTrace& trace) {
  if (!cache_) return;
  // Requests for several answers are refused, as is a profile whose cache setting is off. Either
  // turns an earlier miss into a bypass.
  bool allowed = canonical_ && !canonical_->several_answers;
  if (profile) {
    for (const auto& entry : state.config.api_key_profiles) {
      if (entry.name == *profile && !entry.cache) allowed = false;
    }
  }
  if (!allowed) {
    keep_ = look_up_ = false;
    result_ = cache::CacheResult::Bypass;
  }
  if (keep_ || look_up_) {
    // Profile, target and canonical text all enter the key, so the same body sent under another
    // profile or to another upstream does not find this answer.
    key_ = cache::cache_key(profile.value_or(std::string()), cache_target(state.config, decision, client_key),
                            canonical_->text);
  }
  // The key now stands in for the text, which can be freed. A second call would find no canonical
  // request and turn the step into a bypass, so route is to be called once.
  canonical_.reset();
  trace.set_cache(use_of(result_));
}

// Does what a refusal in route does, without needing a decision. finish will still count the
// bypass and add the cache header.
void CacheStep::skip(RequestTrace& trace) {
  if (!cache_) return;
  keep_ = look_up_ = false;
  result_ = cache::CacheResult::Bypass;
  canonical_.reset();
  trace.set_cache(use_of(result_));
}

boost::asio::awaitable<std::optional<net::Response>> CacheStep::serve_hit(const AppState& state, bool streamed,
                                                                          const RouteDecision& decision,
                                                                          RequestTrace& trace) {
  if (!cache_ || !look_up_) co_return std::nullopt;
  auto answer = co_await cache_->lookup(key_);
  // An answer stored in the other API's form cannot be relayed as it is. The result stays a miss,
  // so the request goes on and finish accounts for it.
  if (!answer || answer->form != form_) co_return std::nullopt;
  // Must be read before the body is moved into the response below.
  const auto usage = usage_of(*answer);
  std::optional<net::Response> response;
  if (streamed) {
    auto events = form_ == cache::AnswerForm::Chat ? cache::chat_completion_events(answer->body)
                                                   : cache::messages_events(answer->body);
    // A stored answer that cannot be turned into events is passed over like a miss.
    if (!events) co_return std::nullopt;
    response = streamed_hit(std::move(*events));
  } else {
    response = net::Response::json(200, std::move(answer->body));
  }
  // Set only once a response exists, so the early returns above leave the result for finish to
  // count.
  result_ = cache::CacheResult::Hit;
  cache_->count(result_);
  // The saving is the list price of the routed model for the stored token counts, or zero when
  // that model has no price.
  const auto money = state.prices->remote_answer(decision.model, usage);
  cache_->saved(usage.input, usage.output, money.cost);
  trace.set_cache(outcome::CacheUse::Hit);
  trace.set_route(decision.local() ? metrics::kRouteLocal : metrics::kRouteRemote);
  response->headers.push_back({std::string(kCacheHeader), std::string(cache::cache_result_text(result_))});
  co_return trace.with_route_header(trace.answered_whole(std::move(*response)));
}

net::Response CacheStep::finish(net::Response response, const boost::asio::any_io_executor& executor) {
  // A hit has been counted and labelled by serve_hit; going on would do both twice.
  if (!cache_ || result_ == cache::CacheResult::Hit) return response;
  cache_->count(result_);
  response.headers.push_back({std::string(kCacheHeader), std::string(cache::cache_result_text(result_))});
  // The header and the count apply to answers of any status, but only a 200 is kept.
  if (!keep_ || response.status != 200) return response;
  if (response.stream) {
    // The wrapper stores the answer when the stream ends. The key is moved in both branches, so
    // finish may run only once per request.
    response.stream = std::make_unique<KeepingStream>(std::move(response.stream), cache_, form_, std::move(key_), ttl_);
  } else if (!response.body.empty()) {
    // The body is copied because the response still has to carry it to the client, and the store
    // runs detached so the answer is not delayed. An empty body is not kept.
    boost::asio::co_spawn(executor, cache::ResponseCache::keep(cache_, std::move(key_), {form_, response.body}, ttl_),
                          boost::asio::detached);
  }
  return response;
}

}  // namespace qf
