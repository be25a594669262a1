#pragma once
// The body of a streamed Ollama answer: the relayed chat completion event
// stream read line by line and written as NDJSON.

#include "dialect/chunk_stream.hpp"
#include "ollama/answer.hpp"

namespace qf::ollama {

inline constexpr std::string_view kNdjsonType = "application/x-ndjson";

using NdjsonStream = dialect::ChunkStream<LineWriter>;

}  // namespace qf::ollama
