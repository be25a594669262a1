#pragma once
// Rewriting one image: a pure, synchronous step meant to run on a worker
// thread of its own (it decodes and encodes; never call it on an event loop).

#include <cstdint>
#include <string>
#include <string_view>

namespace qf::images {

struct ImageSettings {
  std::uint32_t max_dimension = 1024;
  std::uint8_t jpeg_quality = 75;
  bool strip_metadata = true;
  // Decoded pixels (width × height × frames) above this are never decoded.
  std::uint64_t max_pixels = 100'000'000;

  friend bool operator==(const ImageSettings&, const ImageSettings&) = default;
};

// Why an image went on as it came.
enum class KeptReason : std::uint8_t {
  NotDecodable,   // not an image, truncated, or a format not accepted
  TooManyPixels,  // its header promises more than max_pixels
  Animated,       // more than one frame
  NotSmaller,     // the re-encoded image was not smaller at the same size
  Busy,           // the worker pool's queue was full
  NotData,        // a URL pointing elsewhere (never fetched)
};
inline constexpr std::size_t kKeptReasons = 6;
std::string_view kept_reason_text(KeptReason reason);

struct ImageOutcome {
  bool rewritten = false;
  KeptReason kept = KeptReason::NotDecodable;  // when not rewritten
  std::string bytes;                           // the new image, when rewritten
  std::string media_type;                      // its type ("image/jpeg", "image/png")
  std::uint32_t width_before = 0, height_before = 0;
  std::uint32_t width_after = 0, height_after = 0;  // equal to before when kept
};

// Loads libvips once for the process: untrusted loaders blocked, its
// operation cache off, one thread per operation (the caller's pool is the
// parallelism). Safe to call from any thread, any number of times.
bool init_codec();

// Decodes `original`, shrinks its long edge to settings.max_dimension
// (Lanczos, aspect kept), drops metadata when asked, and encodes JPEG for an
// opaque photo-like image, PNG otherwise. The result is kept only when it
// has fewer pixels than the original or fewer bytes.
ImageOutcome rewrite_image(std::string_view original, const ImageSettings& settings);

}  // namespace qf::images
