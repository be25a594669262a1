#include "routing/local_budget.hpp"

#include <algorithm>

namespace qf {
namespace {

constexpr std::string_view kLocalUpstreamName = "local";
// Allowance charged per kept message on top of its text, for role and framing.
constexpr std::uint64_t kPerMessageOverhead = 200;

// A developer message is the system prompt of newer clients.
bool is_system(const types::ChatMessage& m) { return types::local_role(m.role) == types::MessageRole::System; }

}  // namespace

std::vector<types::ChatMessage> truncate_for_local(const std::vector<types::ChatMessage>& messages,
                                                   std::uint64_t budget) {
  std::vector<types::ChatMessage> result;
  std::uint64_t system_bytes = 0;
  for (const auto& m : messages) {
    if (!is_system(m)) continue;
    result.push_back(m);
    system_bytes += m.content.text_length();
  }
  // 2 × budget saturates rather than wrapping for absurd budgets.
  const std::uint64_t doubled = budget > UINT64_MAX / 2 ? UINT64_MAX : 2 * budget;
  const std::uint64_t allowance = system_bytes > doubled ? 0 : doubled - system_bytes;

  // Newest first; a message that does not fit ends the walk.
  std::vector<const types::ChatMessage*> kept;
  std::uint64_t total = 0;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (is_system(*it)) continue;
    total += it->content.text_length() + kPerMessageOverhead;
    if (total > allowance) break;
    kept.push_back(&*it);
  }
  // Oldest first, and the kept turns must open with a user message.
  std::reverse(kept.begin(), kept.end());
  const auto first_user = std::find_if(kept.begin(), kept.end(), [](const types::ChatMessage* m) {
    return m->role == types::MessageRole::User;
  });
  for (auto it = first_user; it != kept.end(); ++it) result.push_back(**it);
  return result;
}

bool is_known_local_model(std::string_view model, const Config& config) {
  for (const auto& upstream : config.upstreams) {
    if (upstream.name != kLocalUpstreamName) continue;
    if (std::find(upstream.models.begin(), upstream.models.end(), model) != upstream.models.end()) {
      return true;
    }
  }
  return false;
}

std::string modified_model_name(std::string_view model) { return std::string(model); }

std::uint64_t local_budget(const Config& config) { return config.llm.max_context * 3 / 4; }

}  // namespace qf
