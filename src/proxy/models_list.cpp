/*
 * Writes the model list as JSON text directly into a string, using a set of the identifiers
 * already written to skip repeats.
 */
#include "proxy/models_list.hpp"

#include <string_view>
#include <unordered_set>

#include "types/json_text.hpp"

namespace qf {
namespace {

constexpr std::string_view kLocalOwner = "quillfen-local";
// A fixed creation time: clients only need the field to exist.
constexpr std::string_view kCreated = "1700000000";

void append_model(std::string& out, std::string_view id, std::string_view owner) {
  out.append("{\"created\":");
  out.append(kCreated);
  out.append(",\"id\":");
  json_text::append_string(out, id);
  out.append(",\"object\":\"model\",\"owned_by\":");
  json_text::append_string(out, owner);
  out.push_back('}');
}

}  // namespace

std::string build_models_list(const Config& config) {
  std::string out = "{\"data\":[";
  // The views point into config, so it must stay unchanged while the list is built.
  std::unordered_set<std::string_view> listed;
  listed.insert(config.llm.model);
  append_model(out, config.llm.model, kLocalOwner);
  for (const auto& upstream : config.upstreams) {
    for (const auto& id : upstream.models) {
      // The first owner wins: an upstream declaring the local model's name adds nothing. The comma
      // below needs no first-element check, as the local entry is already written.
      if (!listed.insert(id).second) continue;
      out.push_back(',');
      append_model(out, id, upstream.name);
    }
  }
  out.append("],\"object\":\"list\"}");
  return out;
}

}  // namespace qf
