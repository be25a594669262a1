#pragma once
// The routing decision as a document, for `POST /v1/route/explain` and
// `quillfen --explain FILE`: where the request would go and why, without
// calling any server.

#include <optional>
#include <string>

#include "config/config.hpp"
#include "routing/route_decision.hpp"
#include "types/chat.hpp"

namespace qf {

// {"confidence":..,"intent":..,"messages":{"kept":..,"received":..},"model":..,
//  "reason":..,"route":..,"rule":..,"target":..}: members in ascending order,
// null where there is nothing to say (no classification, no rule). `target`
// is the local server's URL or the remote upstream's base URL (never a key).
std::string explain_document(const types::ChatCompletionRequest& request, const RouteDecision& decision,
                             const Config& config, const std::optional<std::string>& client_key);

}  // namespace qf
