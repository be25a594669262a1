#pragma once
// Images made at test time with libvips, so no binary fixture is committed:
// a screenshot-like PNG (flat background, lines of "text"), a photo-like JPEG
// carrying EXIF with a GPS block, a PNG with alpha, an animated GIF, a
// truncated file and a PNG header promising ten billion pixels.

#include <vips/vips.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "image/image_codec.hpp"

namespace qf::test::images {

// The text the photo's GPS block carries, to look for after a rewrite.
inline constexpr std::string_view kGpsMarker = "SECRET-PLACE";

namespace detail {

inline std::string take(void* data, std::size_t size) {
  std::string bytes(static_cast<const char*>(data), size);
  g_free(data);
  return bytes;
}

inline VipsImage* checked(VipsImage* image) {
  if (image == nullptr) throw std::runtime_error(std::string("libvips: ") + vips_error_buffer());
  return image;
}

inline std::string save(VipsImage* image, std::string_view format, int quality = 90) {
  void* data = nullptr;
  std::size_t size = 0;
  int status = -1;
  if (format == "png") status = vips_pngsave_buffer(image, &data, &size, nullptr);
  if (format == "jpeg") status = vips_jpegsave_buffer(image, &data, &size, "Q", quality, nullptr);
  if (format == "gif") status = vips_gifsave_buffer(image, &data, &size, nullptr);
  g_object_unref(image);
  if (status != 0) throw std::runtime_error(std::string("libvips save: ") + vips_error_buffer());
  return take(data, size);
}

inline void put16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}
inline void put32(std::string& s, std::uint32_t v) {
  put16(s, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(s, static_cast<std::uint16_t>(v >> 16));
}
inline void put32be(std::string& s, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xFF));
}

inline std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char c : bytes) {
    crc ^= static_cast<unsigned char>(c);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// An APP1 EXIF segment (little-endian TIFF): IFD0 with a GPS pointer, the
// GPS IFD with GPSLatitudeRef "N" and GPSMapDatum = kGpsMarker.
inline std::string exif_segment() {
  std::string tiff = "II";
  put16(tiff, 42);
  put32(tiff, 8);
  put16(tiff, 1);  // IFD0: one entry
  put16(tiff, 0x8825);
  put16(tiff, 4);
  put32(tiff, 1);
  put32(tiff, 26);
  put32(tiff, 0);
  put16(tiff, 2);  // GPS IFD: two entries
  put16(tiff, 0x0001);
  put16(tiff, 2);
  put32(tiff, 2);
  tiff += std::string("N\0\0\0", 4);
  put16(tiff, 0x0012);
  put16(tiff, 2);
  put32(tiff, static_cast<std::uint32_t>(kGpsMarker.size() + 1));
  put32(tiff, 56);
  put32(tiff, 0);
  tiff += std::string(kGpsMarker);
  tiff.push_back('\0');
  std::string payload = std::string("Exif\0\0", 6) + tiff;
  std::string segment = "\xFF\xE1";
  const auto length = static_cast<std::uint16_t>(payload.size() + 2);
  segment.push_back(static_cast<char>(length >> 8));
  segment.push_back(static_cast<char>(length & 0xFF));
  return segment + payload;
}

}  // namespace detail

// Light grey with dark "text" (runs of short bars on 14-px lines) and, as
// web pages and editors show them, a picture in a panel.
inline std::string screenshot_png(int width = 1920, int height = 1080) {
  qf::images::init_codec();
  VipsImage* base = nullptr;
  VipsImage* grey = nullptr;
  vips_black(&base, width, height, "bands", 3, nullptr);
  vips_linear1(detail::checked(base), &grey, 1.0, 236.0, nullptr);
  g_object_unref(base);
  VipsImage* image = nullptr;
  vips_cast_uchar(detail::checked(grey), &image, nullptr);
  g_object_unref(grey);
  image = detail::checked(image);
  double ink[] = {30, 30, 40};
  std::uint32_t seed = 12345;
  for (int y = 40; y + 10 < height - 20; y += 14) {
    int x = 24 + static_cast<int>(seed % 40);
    while (x < width - 300) {
      seed = seed * 1103515245u + 12345u;
      const int word = 6 + static_cast<int>((seed >> 16) % 48);
      vips_draw_rect(image, ink, 3, x, y, word, 8, "fill", TRUE, nullptr);
      x += word + 6;
      if ((seed >> 8) % 9 == 0) break;
    }
  }
  if (width >= 1200 && height >= 600) {
    VipsImage* noise = nullptr;
    vips_gaussnoise(&noise, 640, 400, "sigma", 30.0, "mean", 120.0, nullptr);
    VipsImage* bands[] = {detail::checked(noise), noise, noise};
    VipsImage* joined = nullptr;
    vips_bandjoin(bands, &joined, 3, nullptr);
    g_object_unref(noise);
    VipsImage* picture = nullptr;
    vips_cast_uchar(detail::checked(joined), &picture, nullptr);
    g_object_unref(joined);
    VipsImage* composed = nullptr;
    vips_insert(image, detail::checked(picture), &composed, width - 700, 200, nullptr);
    g_object_unref(picture);
    g_object_unref(image);
    image = detail::checked(composed);
  }
  return detail::save(image, "png");
}

// Smooth gradients with noise, saved as JPEG with the EXIF/GPS segment.
inline std::string photo_jpeg(int width = 1600, int height = 1200) {
  qf::images::init_codec();
  VipsImage* noise = nullptr;
  vips_gaussnoise(&noise, width, height, "sigma", 40.0, "mean", 128.0, nullptr);
  VipsImage* xyz = nullptr;
  vips_xyz(&xyz, width, height, nullptr);
  VipsImage* x = nullptr;
  vips_extract_band(detail::checked(xyz), &x, 0, nullptr);
  VipsImage* y = nullptr;
  vips_extract_band(xyz, &y, 1, nullptr);
  g_object_unref(xyz);
  VipsImage* r = nullptr;
  vips_linear1(detail::checked(x), &r, 255.0 / width, 0.0, nullptr);
  VipsImage* g = nullptr;
  vips_linear1(detail::checked(y), &g, 255.0 / height, 0.0, nullptr);
  VipsImage* b = nullptr;
  vips_linear1(detail::checked(noise), &b, 1.0, 0.0, nullptr);
  g_object_unref(x);
  g_object_unref(y);
  g_object_unref(noise);
  VipsImage* bands[] = {detail::checked(r), detail::checked(g), detail::checked(b)};
  VipsImage* joined = nullptr;
  vips_bandjoin(bands, &joined, 3, nullptr);
  for (auto* band : bands) g_object_unref(band);
  VipsImage* image = nullptr;
  vips_cast_uchar(detail::checked(joined), &image, nullptr);
  g_object_unref(joined);
  auto jpeg = detail::save(detail::checked(image), "jpeg", 92);
  // Right after SOI, as cameras write it.
  return jpeg.substr(0, 2) + detail::exif_segment() + jpeg.substr(2);
}

// A gradient with a gradient alpha.
inline std::string alpha_png(int width = 2000, int height = 1000) {
  qf::images::init_codec();
  VipsImage* xyz = nullptr;
  vips_xyz(&xyz, width, height, nullptr);
  VipsImage* x = nullptr;
  vips_extract_band(detail::checked(xyz), &x, 0, nullptr);
  g_object_unref(xyz);
  VipsImage* scaled = nullptr;
  vips_linear1(detail::checked(x), &scaled, 255.0 / width, 0.0, nullptr);
  g_object_unref(x);
  VipsImage* bands[] = {scaled, scaled, scaled, scaled};
  VipsImage* joined = nullptr;
  vips_bandjoin(bands, &joined, 4, nullptr);
  g_object_unref(scaled);
  VipsImage* image = nullptr;
  vips_cast_uchar(detail::checked(joined), &image, nullptr);
  g_object_unref(joined);
  detail::checked(image)->Type = VIPS_INTERPRETATION_sRGB;
  return detail::save(image, "png");
}

// Frames stacked as pages of one image (two: animated).
inline std::string animated_gif(int width = 64, int height = 48, int frames = 2) {
  qf::images::init_codec();
  VipsImage* xyz = nullptr;
  vips_xyz(&xyz, width, height * frames, nullptr);
  VipsImage* x = nullptr;
  vips_extract_band(detail::checked(xyz), &x, 1, nullptr);
  g_object_unref(xyz);
  VipsImage* image = nullptr;
  vips_cast_uchar(detail::checked(x), &image, nullptr);
  g_object_unref(x);
  if (frames > 1) vips_image_set_int(detail::checked(image), VIPS_META_PAGE_HEIGHT, height);
  return detail::save(image, "gif");
}

inline std::string truncated(std::string bytes) {
  bytes.resize(bytes.size() / 2);
  return bytes;
}

// A valid PNG signature and IHDR for a width × height RGB image, then a
// tiny IDAT and IEND: nothing behind the promise.
inline std::string png_bomb(std::uint32_t width = 100000, std::uint32_t height = 100000) {
  std::string out = "\x89PNG\r\n\x1a\n";
  const auto chunk = [&out](std::string_view type, std::string_view data) {
    detail::put32be(out, static_cast<std::uint32_t>(data.size()));
    const std::string body = std::string(type) + std::string(data);
    out += body;
    detail::put32be(out, detail::crc32(body));
  };
  std::string ihdr;
  detail::put32be(ihdr, width);
  detail::put32be(ihdr, height);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  chunk("IHDR", ihdr);
  chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));
  chunk("IEND", "");
  return out;
}

struct Probe {
  int width = 0;
  int height = 0;
  int bands = 0;
  std::string loader;
  bool exif = false;
};

// What libvips sees in `bytes` (the header only).
inline Probe probe(std::string_view bytes) {
  qf::images::init_codec();
  Probe p;
  const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
  if (loader == nullptr) {
    vips_error_clear();
    return p;
  }
  p.loader = loader;
  VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  if (image == nullptr) {
    vips_error_clear();
    return p;
  }
  p.width = vips_image_get_width(image);
  p.height = vips_image_get_height(image);
  p.bands = vips_image_get_bands(image);
  p.exif = vips_image_get_typeof(image, VIPS_META_EXIF_NAME) != 0;
  g_object_unref(image);
  return p;
}

}  // namespace qf::test::images
