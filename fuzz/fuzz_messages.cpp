// A Messages body of any bytes either fails cleanly or translates into a chat
// request that the chat decoder reads back; any JSON fed to the stream
// translator as a chunk leaves it able to finish.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "anthropic/event_stream.hpp"
#include "anthropic/translate.hpp"
#include "types/chat.hpp"
#include "types/json_parse.hpp"
#include "types/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto request = qf::types::decode_messages_request(input)) {
    const auto encoded = qf::types::encode_request(qf::anthropic::to_chat_request(*request));
    if (!qf::types::decode_request(std::string_view(encoded))) {
      std::fprintf(stderr, "translated request does not decode: %s\n", encoded.c_str());
      std::abort();
    }
    (void)qf::anthropic::estimate_input_tokens(*request);
  }
  if (auto chunk = qf::types::parse_json(input)) {
    qf::anthropic::MessagesEventWriter writer("m", 1);
    std::string out;
    writer.on_chunk(*chunk, out);
    writer.on_chunk(*chunk, out);
    writer.finish(out);
    (void)qf::anthropic::to_messages_answer(input, "m");
  }
  return 0;
}
