/*
 * Compares the whole JSON text that build_models_list returns for a Config, so key order and entry
 * order are fixed along with the content. Each table row puts its local model name and upstreams
 * into a fresh base config.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/models_list.hpp"

namespace qf {
namespace {

Config base_config() {
  Config c;
  c.llm.endpoint = "http://127.0.0.1:11434/v1/chat/completions";
  c.llm.model = "local-m";
  c.server.upstream_url = "https://up.example/v1";
  c.image_pipeline.enabled = true;
  c.tool_execution.enabled = false;
  return c;
}

struct ModelsCase {
  std::string name;
  std::vector<UpstreamConfig> upstreams;
  std::string llm_model;
  std::string expected_data;
};

std::string entry(std::string_view id, std::string_view owner) {
  return R"({"created":1700000000,"id":")" + std::string(id) + R"(","object":"model","owned_by":")" +
         std::string(owner) + "\"}";
}

TEST(ModelsList, Documents) {
  // In the last row upstream a lists nothing, b's "local-m" is dropped because the local entry has
  // that name, "X" and "x" both stay since case matters, and c's "x" is dropped because b came
  // first. An empty local name still gets its entry.
  const std::vector<ModelsCase> cases = {
      {"no upstreams", {}, "local-m", entry("local-m", "quillfen-local")},
      {"empty local name", {}, "", entry("", "quillfen-local")},
      {"empty and duplicate models",
       {{"a", "u", {}, {}, {}}, {"b", "u", {}, {}, {"local-m", "X", "x"}}, {"c", "u", {}, {}, {"x", "y"}}},
       "local-m",
       entry("local-m", "quillfen-local") + "," + entry("X", "b") + "," + entry("x", "b") + "," +
           entry("y", "c")},
  };
  for (const auto& c : cases) {
    Config config = base_config();
    config.llm.model = c.llm_model;
    config.upstreams = c.upstreams;
    EXPECT_EQ(build_models_list(config), R"({"data":[)" + c.expected_data + R"(],"object":"list"})")
        << c.name;
  }
}

}  // namespace
}  // namespace qf
