// Decoding any bytes either fails cleanly or gives a request whose encoding
// decodes again to a request with the same encoding.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "types/chat.hpp"

namespace {

// A sampling value out of float range decodes to infinity and is written as
// null, which reads back as absent: the one intended loss of a round trip.
void drop_non_finite(qf::types::ChatCompletionRequest& request) {
  for (auto* value : {&request.temperature, &request.top_p}) {
    if (*value && !std::isfinite(**value)) value->reset();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto first = qf::types::decode_request(input);
  if (!first) {
    (void)first.error().display();
    return 0;
  }
  drop_non_finite(*first);
  const std::string encoded = qf::types::encode_request(*first);
  auto second = qf::types::decode_request(std::string_view(encoded));
  if (!second) {
    std::fprintf(stderr, "re-decode failed: %s\nencoded: %s\n", second.error().display().c_str(), encoded.c_str());
    std::abort();
  }
  const std::string again = qf::types::encode_request(*second);
  if (again != encoded) {
    std::fprintf(stderr, "encodings differ:\n%s\n%s\n", encoded.c_str(), again.c_str());
    std::abort();
  }
  // The padded-buffer overload must agree with the view overload.
  std::string copy(input);
  auto padded = qf::types::decode_request(copy);
  if (padded) drop_non_finite(*padded);
  if (!padded || copy != input || qf::types::encode_request(*padded) != encoded) {
    std::fprintf(stderr, "padded decode disagrees\n");
    std::abort();
  }
  return 0;
}
