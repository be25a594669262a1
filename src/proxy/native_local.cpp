/*
 * Settles the question from the configuration if it can, then from an answer remembered for the
 * base URL, and only then by a probe whose result is stored for later calls.
 */
#include "proxy/native_local.hpp"

#include <map>
#include <mutex>
#include <string>

#include "log/logging.hpp"
#include "proxy/ollama.hpp"
#include "types/json_parse.hpp"

namespace qf {
namespace {

constexpr std::string_view kVersionPath = "/api/version";
constexpr std::string_view kDetected = "Local server {} speaks Ollama's API: {}";

// Base URL → answer. Taken only around a look-up or an insert.
std::mutex known_mutex;
std::map<std::string, bool, std::less<>> known;

// Nothing means the base was never answered for, which differs from a remembered false.
std::optional<bool> remembered(std::string_view base) {
  std::lock_guard lock(known_mutex);
  const auto it = known.find(base);
  if (it == known.end()) return std::nullopt;
  return it->second;
}

}  // namespace

boost::asio::awaitable<bool> local_speaks_ollama(const AppState& state) {
  switch (state.config.llm.kind) {
    case LocalServerKind::Ollama: co_return true;
    case LocalServerKind::OpenAi: co_return false;
    case LocalServerKind::Auto: break;
  }
  const auto base = ollama_base_url(state.config);
  if (auto answer = remembered(base)) co_return *answer;
  client::Request probe;
  probe.method = "GET";
  probe.url = base + std::string(kVersionPath);
  auto sent = co_await state.http_client->send(std::move(probe));
  if (!sent) co_return false;
  auto body = co_await (*sent)->read_all();
  bool ollama = false;
  // An answer that is unreadable, not 200 or lacks a version string counts as false, and that
  // false is stored too.
  if (body && (*sent)->status() == 200) {
    if (auto parsed = types::parse_json(*body)) ollama = types::string_member(*parsed, "version") != nullptr;
  }
  {
    std::lock_guard lock(known_mutex);
    // The mutex is not held while the probe is awaited, so two callers may probe the same base at
    // once; emplace then keeps the answer stored first.
    known.emplace(base, ollama);
  }
  log::info(log::kServer, kDetected, base, ollama);
  co_return ollama;
}

}  // namespace qf
