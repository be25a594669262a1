#include "image/image_codec.hpp"

#include <vips/vips.h>

#include <memory>
#include <mutex>

namespace qf::images {
namespace {

constexpr std::string_view kProgramName = "quillfen";
constexpr const char* kVipsLogDomain = "VIPS";
constexpr std::string_view kJpeg = "image/jpeg";
constexpr std::string_view kPng = "image/png";
// The loaders that may see a client's bytes: the formats the model APIs take.
// (libvips names a buffer loader by its class.)
constexpr std::string_view kAcceptedLoaders[] = {"VipsForeignLoadJpegBuffer", "VipsForeignLoadPngBuffer",
                                                 "VipsForeignLoadNsgifBuffer", "VipsForeignLoadWebpBuffer"};
constexpr std::string_view kJpegLoader = "VipsForeignLoadJpegBuffer";
// A truncated or corrupt file fails instead of decoding grey bands.
constexpr const char* kLoadOptions = "fail_on=truncated";
// Above this many bits per pixel as PNG, an opaque image is taken for a
// photo (screenshots and diagrams stay well below it) and tried as JPEG.
constexpr double kPhotoBitsPerPixel = 4.0;
constexpr int kPngCompression = 6;

struct Unref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using ImagePtr = std::unique_ptr<VipsImage, Unref>;

struct Buffer {
  void* data = nullptr;
  std::size_t size = 0;
  ~Buffer() { g_free(data); }
  std::string text() const { return {static_cast<const char*>(data), size}; }
};

ImageOutcome kept(KeptReason reason, std::uint32_t width = 0, std::uint32_t height = 0) {
  // libvips keeps its error text per process; it is not ours to show.
  vips_error_clear();
  ImageOutcome outcome;
  outcome.kept = reason;
  outcome.width_before = outcome.width_after = width;
  outcome.height_before = outcome.height_after = height;
  return outcome;
}

bool accepted_loader(std::string_view loader) {
  for (auto accepted : kAcceptedLoaders) {
    if (loader == accepted) return true;
  }
  return false;
}

// Palette PNG (libimagequant) first: shrunk screenshots gain grey edges
// that make a full-colour PNG several times larger than the original.
bool encode_png(VipsImage* image, bool strip, Buffer& out) {
  if (vips_pngsave_buffer(image, &out.data, &out.size, "strip", strip ? TRUE : FALSE, "compression",
                          kPngCompression, "palette", TRUE, nullptr) == 0) {
    return true;
  }
  vips_error_clear();
  return vips_pngsave_buffer(image, &out.data, &out.size, "strip", strip ? TRUE : FALSE, "compression",
                             kPngCompression, nullptr) == 0;
}

bool encode_jpeg(VipsImage* image, const ImageSettings& settings, Buffer& out) {
  return vips_jpegsave_buffer(image, &out.data, &out.size, "Q", static_cast<int>(settings.jpeg_quality), "strip",
                              settings.strip_metadata ? TRUE : FALSE, "optimize_coding", TRUE, nullptr) == 0;
}

}  // namespace

std::string_view kept_reason_text(KeptReason reason) {
  switch (reason) {
    case KeptReason::NotDecodable: return "not_decodable";
    case KeptReason::TooManyPixels: return "too_many_pixels";
    case KeptReason::Animated: return "animated";
    case KeptReason::NotSmaller: return "not_smaller";
    case KeptReason::Busy: return "busy";
    case KeptReason::NotData: return "not_data";
  }
  return "not_decodable";
}

bool init_codec() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    if (vips_init(kProgramName.data()) != 0) return;
    vips_block_untrusted_set(TRUE);
    // Its operation cache would keep every distinct input alive.
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
    vips_concurrency_set(1);
    // Its warnings about a client's broken file would reach stderr past our
    // logger; the outcome is counted instead.
    g_log_set_handler(kVipsLogDomain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
                      [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    ready = true;
  });
  return ready;
}

ImageOutcome rewrite_image(std::string_view original, const ImageSettings& settings) {
  if (!init_codec() || original.empty()) return kept(KeptReason::NotDecodable);
  const char* loader = vips_foreign_find_load_buffer(original.data(), original.size());
  if (loader == nullptr || !accepted_loader(loader)) return kept(KeptReason::NotDecodable);
  const bool from_jpeg = std::string_view(loader) == kJpegLoader;

  // The header alone (the load is lazy): dimensions and frames before any
  // pixel is decoded, so a bomb costs nothing.
  ImagePtr header(
      vips_image_new_from_buffer(original.data(), original.size(), "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
  if (!header) return kept(KeptReason::NotDecodable);
  const auto width = static_cast<std::uint32_t>(vips_image_get_width(header.get()));
  const auto height = static_cast<std::uint32_t>(vips_image_get_height(header.get()));
  const int pages = vips_image_get_n_pages(header.get());
  const bool alpha = vips_image_hasalpha(header.get()) != 0;
  header.reset();
  if (pages > 1) return kept(KeptReason::Animated, width, height);
  if (std::uint64_t{width} * height * static_cast<std::uint64_t>(std::max(pages, 1)) > settings.max_pixels) {
    return kept(KeptReason::TooManyPixels, width, height);
  }

  // Shrink-on-load where the format allows (JPEG), a Lanczos residual,
  // EXIF orientation applied; never enlarged.
  const int box = static_cast<int>(settings.max_dimension);
  VipsImage* raw = nullptr;
  if (vips_thumbnail_buffer(const_cast<char*>(original.data()), original.size(), &raw, box, "height", box, "size",
                            VIPS_SIZE_DOWN, "option_string", kLoadOptions, nullptr) != 0) {
    return kept(KeptReason::NotDecodable, width, height);
  }
  ImagePtr thumbnail(raw);
  // Decoded once into memory (small: at most max_dimension²), so that a
  // second encoding does not read the sequential source again.
  ImagePtr pixels(vips_image_copy_memory(thumbnail.get()));
  if (!pixels) return kept(KeptReason::NotDecodable, width, height);
  thumbnail.reset();
  const auto new_width = static_cast<std::uint32_t>(vips_image_get_width(pixels.get()));
  const auto new_height = static_cast<std::uint32_t>(vips_image_get_height(pixels.get()));

  Buffer png;
  Buffer jpeg;
  const Buffer* chosen = nullptr;
  std::string_view media_type;
  if (!alpha && from_jpeg) {
    if (!encode_jpeg(pixels.get(), settings, jpeg)) return kept(KeptReason::NotDecodable, width, height);
    chosen = &jpeg;
    media_type = kJpeg;
  } else {
    if (!encode_png(pixels.get(), settings.strip_metadata, png)) return kept(KeptReason::NotDecodable, width, height);
    chosen = &png;
    media_type = kPng;
    const double bits = static_cast<double>(png.size) * 8.0 / (double{1} * new_width * new_height);
    if (!alpha && bits > kPhotoBitsPerPixel && encode_jpeg(pixels.get(), settings, jpeg) && jpeg.size < png.size) {
      chosen = &jpeg;
      media_type = kJpeg;
    }
  }
  const bool same_size = new_width == width && new_height == height;
  if (same_size && chosen->size >= original.size()) return kept(KeptReason::NotSmaller, width, height);

  ImageOutcome outcome;
  outcome.rewritten = true;
  outcome.bytes = chosen->text();
  outcome.media_type = std::string(media_type);
  outcome.width_before = width;
  outcome.height_before = height;
  outcome.width_after = new_width;
  outcome.height_after = new_height;
  return outcome;
}

}  // namespace qf::images
