#pragma once
// The pipeline record: classifier configuration and feature sections, built
// at start-up. Requests read the configuration from AppState instead.

#include "config/config.hpp"
#include "error/error.hpp"
#include "error/expected.hpp"
#include "proxy/llm_client.hpp"

namespace qf {

struct IntentClassifier {
  LlmClient llm_client;
  RoutingConfig routing;
};

struct Pipeline {
  Config config;
  IntentClassifier classifier;
  ImagePipelineConfig image_pipeline;
  ToolExecutionConfig tool_execution;
  TextCompressionConfig text_compression;

  static Expected<Pipeline, Error> build(Config config);
};

}  // namespace qf
