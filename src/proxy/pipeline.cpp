/*
 * Builds the start-up pipeline record from a configuration, or returns the client's error when the
 * LLM client cannot be created.
 */
#include "proxy/pipeline.hpp"

namespace qf {

Expected<Pipeline, Error> Pipeline::build(Config config) {
  auto llm = LlmClient::create(config.llm);
  if (!llm) return unexpected(std::move(llm).error());
  IntentClassifier classifier{std::move(*llm), config.routing};
  // The sections are copied out first because the return statement moves config away before it
  // fills them.
  auto image_pipeline = config.image_pipeline;
  auto tool_execution = config.tool_execution;
  auto text_compression = config.text_compression;
  return Pipeline{std::move(config), std::move(classifier), std::move(image_pipeline),
                  std::move(tool_execution), std::move(text_compression)};
}

}  // namespace qf
