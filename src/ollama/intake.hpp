#pragma once
// Ollama's /api/chat and /api/generate requests read and translated into a
// chat completion request for the shared routing.

#include <string>
#include <string_view>

#include "error/expected.hpp"
#include "types/chat.hpp"
#include "types/json_value.hpp"

namespace qf::ollama {

enum class Endpoint { Chat, Generate };

struct Intake {
  Endpoint endpoint = Endpoint::Chat;
  // The model as the client named it (answers name it back).
  std::string model;
  // Ollama streams unless the request says "stream": false.
  bool stream = true;
  // Nothing to answer (no messages; no prompt): clients send this to have
  // a model loaded, and get a done line back.
  bool load_only = false;
  types::ChatCompletionRequest chat;
};

// A refusal of the request body: Ollama answers these with 400.
struct IntakeError {
  std::string message;
};

Expected<Intake, IntakeError> read_request(Endpoint endpoint, std::string_view body);

// The chat completion request (as JSON) that an Ollama request stands for:
// images as data URLs, `format` as `response_format`, the options by their
// chat names, tool call arguments as JSON text. Exposed for the table tests.
Expected<types::JsonValue, IntakeError> translate(Endpoint endpoint, const types::JsonValue& request);

}  // namespace qf::ollama
