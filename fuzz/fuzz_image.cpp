// Any bytes through the image rewrite (decode, shrink, encode) either go on
// unchanged or come out as an image that decodes again within the bounds;
// the base64 and data-URL readers take the same bytes.
#include <vips/vips.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "image/data_url.hpp"
#include "image/image_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  qf::images::ImageSettings settings;
  settings.max_dimension = 64;
  settings.jpeg_quality = 50;
  // Small enough that a run stays fast and within the fuzzer's memory limit.
  settings.max_pixels = 4'000'000;
  const auto outcome = qf::images::rewrite_image(input, settings);
  if (outcome.rewritten) {
    VipsImage* image = vips_image_new_from_buffer(outcome.bytes.data(), outcome.bytes.size(), "", nullptr);
    if (image == nullptr) {
      std::fprintf(stderr, "rewritten image does not decode\n");
      std::abort();
    }
    const bool within = vips_image_get_width(image) <= 64 && vips_image_get_height(image) <= 64;
    g_object_unref(image);
    if (!within || outcome.width_after > 64 || outcome.height_after > 64) {
      std::fprintf(stderr, "rewritten image exceeds the bound\n");
      std::abort();
    }
  }
  if (auto decoded = qf::images::decode_base64(input)) {
    if (qf::images::decode_base64(qf::images::encode_base64(*decoded)) != decoded) std::abort();
  }
  if (auto url = qf::images::parse_data_url(input)) {
    if (url->data.size() > input.size()) std::abort();
  }
  return 0;
}
