/*
 * Writes the statistics as JSON by appending straight to one string, without building a tree
 * first. Objects made only of integers go through append_counters, maps keyed by name through
 * append_map, and mixed objects are spelled out with literal fragments. Nothing sorts the fixed
 * members at run time, so a new one must be inserted at its sorted place by hand. The counters are
 * read one after another, so the store must not change during the call.
 */
#include "stats/stats_document.hpp"

#include <initializer_list>
#include <string_view>
#include <utility>

#include "types/json_text.hpp"

namespace qf {
namespace {

using json_text::append_bool;
using json_text::append_key;
using json_text::append_string;
using json_text::append_uint;

using Counter = std::pair<std::string_view, std::uint64_t>;

// An object of integer members, given already in ascending name order.
void append_counters(std::string& out, std::initializer_list<Counter> members) {
  out.push_back('{');
  // The comma is written before every member but the first, so no trailing comma can arise and an
  // empty list gives "{}".
  bool first = true;
  for (const auto& [name, value] : members) {
    if (!first) out.push_back(',');
    first = false;
    append_key(out, name);
    append_uint(out, value);
  }
  out.push_back('}');
}

void append_llm(std::string& out, const Stats& s) {
  // The total is computed here rather than stored, from plain and streamed tokens together: 10 in
  // and 5 out plus 7 in and 3 out streamed gives 25.
  append_counters(out, {
                           {"input_tokens", s.llm_input_tokens},
                           {"output_tokens", s.llm_output_tokens},
                           {"requests", s.llm_requests},
                           {"stream_input_tokens", s.llm_stream_input_tokens},
                           {"stream_output_tokens", s.llm_stream_output_tokens},
                           {"stream_requests", s.llm_stream_requests},
                           {"total_tokens", s.llm_input_tokens + s.llm_output_tokens +
                                                s.llm_stream_input_tokens +
                                                s.llm_stream_output_tokens},
                       });
}

void append_local(std::string& out, const Stats& s) {
  append_counters(out, {
                           {"input_tokens_estimated", s.local_input_tokens_estimated},
                           {"requests", s.local_requests},
                       });
}

void append_remote(std::string& out, const Stats& s) {
  // Bypassed traffic is already inside the plain remote token counters. After one remote request
  // of 100 in and 20 out and one bypass of 10 in and 5 out, `requests` and `bypass_requests` are 1
  // each, `input_tokens` is 110, `output_tokens` 25 and `total_tokens` 135.
  const std::uint64_t total_in = s.remote_input_tokens + s.remote_stream_input_tokens;
  const std::uint64_t total_out = s.remote_output_tokens + s.remote_stream_output_tokens;
  append_counters(out, {
                           {"bypass_requests", s.bypass_requests},
                           {"input_tokens", s.remote_input_tokens},
                           {"output_tokens", s.remote_output_tokens},
                           {"requests", s.remote_requests},
                           {"stream_input_tokens", s.remote_stream_input_tokens},
                           {"stream_mid_errors", s.stream_mid_errors},
                           {"stream_output_tokens", s.remote_stream_output_tokens},
                           {"stream_requests", s.remote_stream_requests},
                           {"total_input_tokens", total_in},
                           {"total_output_tokens", total_out},
                           {"total_tokens", total_in + total_out},
                       });
}

void append_model(std::string& out, const ModelStats& m) {
  // Spelled out by hand because the nested `rate_limits` object sorts between the integer members,
  // and append_counters can hold only integers. Each fragment carries the comma and quotes that
  // join it to its neighbours.
  out.append("{\"input_tokens\":");
  append_uint(out, m.input_tokens);
  out.append(",\"output_tokens\":");
  append_uint(out, m.output_tokens);
  out.append(",\"rate_limits\":{");
  bool first = true;
  for (const auto& [name, value] : m.rate_limits) {
    if (!first) out.push_back(',');
    first = false;
    append_string(out, name);
    out.push_back(':');
    append_string(out, value);
  }
  // The leading brace closes `rate_limits`, which is written as an empty object when no header was
  // kept.
  out.append("},\"requests\":");
  append_uint(out, m.requests);
  out.append(",\"stream_requests\":");
  append_uint(out, m.stream_requests);
  out.append(",\"total_tokens\":");
  // Streamed tokens are included, since record_stream_usage adds them to these same two counters.
  append_uint(out, m.input_tokens + m.output_tokens);
  out.push_back('}');
}

void append_profile(std::string& out, const ProfileStats& p) {
  append_counters(out, {
                           {"input_tokens", p.input_tokens},
                           {"output_tokens", p.output_tokens},
                           {"requests", p.requests},
                           {"stream_requests", p.stream_requests},
                           {"total_tokens", p.input_tokens + p.output_tokens},
                       });
}

// The maps are ordered by name already; `append_value` writes one entry.
template <class Map, class F>
void append_map(std::string& out, const Map& map, F append_value) {
  // Iteration order is output order, so a container passed here must already be sorted by name. An
  // empty map gives "{}".
  out.push_back('{');
  bool first = true;
  for (const auto& [name, value] : map) {
    if (!first) out.push_back(',');
    first = false;
    append_string(out, name);
    out.push_back(':');
    append_value(out, value);
  }
  out.push_back('}');
}

// The API key itself never appears, only whether there is one.
void append_upstream(std::string& out, const UpstreamConfig& u) {
  out.append("{\"has_api_key\":");
  // Only the presence of the key is passed on; keep its value out of this function, as the
  // document is meant to be shown.
  append_bool(out, u.api_key.has_value());
  out.append(",\"models\":[");
  bool first = true;
  // Array elements keep their configured order; only object members are sorted.
  for (const auto& model : u.models) {
    if (!first) out.push_back(',');
    first = false;
    append_string(out, model);
  }
  out.append("],\"name\":");
  append_string(out, u.name);
  out.append(",\"url\":");
  append_string(out, u.url);
  out.append(",\"user_agent\":");
  // The member is present either way, with null standing for an upstream that sets no user agent.
  if (u.user_agent) {
    append_string(out, *u.user_agent);
  } else {
    out.append("null");
  }
  out.push_back('}');
}

}  // namespace

std::string build_stats_document(const Stats& stats, std::uint64_t requests_processed,
                                 const Config& config) {
  std::string out;
  // A size estimate to save reallocations, not a limit: 10 models and 4 profiles reserve 1024 +
  // 2560 + 512 = 4096 bytes, and the string still grows if the text is longer.
  out.reserve(1024 + 256 * stats.per_model.size() + 128 * stats.per_profile.size());
  out.append("{\"image_pipeline_enabled\":");
  append_bool(out, config.image_pipeline.enabled);
  out.append(",\"llm\":");
  append_llm(out, stats);
  out.append(",\"local\":");
  append_local(out, stats);
  // A name that is a prefix of another sorts first, hence `local` before `local_llm` and, further
  // down, `upstream` before `upstreams`.
  out.append(",\"local_llm\":");
  append_string(out, config.llm.endpoint);
  out.append(",\"per_model\":");
  append_map(out, stats.per_model, append_model);
  out.append(",\"per_profile\":");
  append_map(out, stats.per_profile, append_profile);
  out.append(",\"remote\":");
  append_remote(out, stats);
  out.append(",\"requests_processed\":");
  // Passed in by the caller, as Stats has no such counter; it is not derived from the route
  // totals.
  append_uint(out, requests_processed);
  out.append(",\"tool_execution_enabled\":");
  append_bool(out, config.tool_execution.enabled);
  out.append(",\"upstream\":");
  append_string(out, config.server.upstream_url);
  out.append(",\"upstreams\":[");
  for (std::size_t i = 0; i < config.upstreams.size(); ++i) {
    if (i != 0) out.push_back(',');
    append_upstream(out, config.upstreams[i]);
  }
  out.append("]}");
  return out;
}

}  // namespace qf
