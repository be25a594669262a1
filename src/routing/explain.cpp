/*
 * Writes a routing decision out as JSON text, appended piece by piece to one string. For each
 * top-level entry, member() supplies the comma, name and colon, and the append after it must
 * supply exactly one value. The request must still hold the received conversation and the decision
 * its cut, so this has to run before the decision is carried out: the stream route moves the cut
 * into the request.
 */
#include "routing/explain.hpp"

#include "types/json_write.hpp"

namespace qf {
namespace {

constexpr std::string_view kLocal = "local";
constexpr std::string_view kRemote = "remote";
constexpr std::string_view kNull = "null";

// A length above 1 means something follows the opening brace, so a comma is due; `out` must
// therefore already hold "{".
void member(std::string& out, std::string_view name) {
  if (out.size() > 1) out.push_back(',');
  types::append_json_string(name, out);
  out.push_back(':');
}

}  // namespace

std::string explain_document(const types::ChatCompletionRequest& request, const RouteDecision& decision,
                             const Config& config, const std::optional<std::string>& client_key) {
  const bool fast = decision.action == RouteAction::FastLocal;
  std::string out = "{";
  member(out, "confidence");
  if (decision.classification) {
    types::append_json_number(decision.classification->confidence, out);
  } else {
    out.append(kNull);
  }
  member(out, "intent");
  if (decision.classification) {
    types::append_json_string(intent_name(decision.classification->intent), out);
  } else {
    out.append(kNull);
  }
  member(out, "messages");
  // Written by hand because member() would put a comma right after this inner brace.
  out.append("{\"kept\":");
  // With 12 messages received and 5 in the cut, fast routing gives kept 5, received 12; otherwise
  // both are 12.
  types::append_json_number(static_cast<std::uint64_t>(fast ? decision.cut.size() : request.messages.size()), out);
  out.append(",\"received\":");
  types::append_json_number(static_cast<std::uint64_t>(request.messages.size()), out);
  out.push_back('}');
  member(out, "model");
  types::append_json_string(fast ? config.llm.model : decision.model, out);
  member(out, "reason");
  types::append_json_string(decision.reason(), out);
  member(out, "route");
  types::append_json_string(decision.local() ? kLocal : kRemote, out);
  member(out, "rule");
  if (decision.rule) {
    types::append_json_number(static_cast<std::uint64_t>(*decision.rule), out);
  } else {
    out.append(kNull);
  }
  member(out, "target");
  if (decision.local()) {
    types::append_json_string(config.llm.endpoint, out);
  } else {
    types::append_json_string(config.resolve_upstream(decision.model, client_key).url, out);
  }
  out.push_back('}');
  return out;
}

}  // namespace qf
