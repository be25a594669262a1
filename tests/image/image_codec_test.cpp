// The rewrite of one image through the real libvips, on images the test
// makes: dimensions, formats, metadata, the never-bigger rule and the inputs
// that must go on unchanged.
#include <gtest/gtest.h>

#include <string>

#include "image/fixtures.hpp"
#include "image/image_codec.hpp"

namespace qf::images {
namespace {

namespace fx = qf::test::images;

ImageSettings defaults() { return ImageSettings{}; }

// The long edge goes from 1920 to 1024 and the short one follows the ratio: 1080 * 1024 / 1920 =
// 576.
TEST(ImageCodec, ScreenshotShrinksToTheLongEdgeAndStaysPng) {
  const auto original = fx::screenshot_png();
  ASSERT_EQ(fx::probe(original).width, 1920);
  const auto outcome = rewrite_image(original, defaults());
  ASSERT_TRUE(outcome.rewritten);
  EXPECT_EQ(outcome.media_type, "image/png");
  EXPECT_EQ(outcome.width_before, 1920u);
  EXPECT_EQ(outcome.height_before, 1080u);
  EXPECT_EQ(outcome.width_after, 1024u);
  EXPECT_EQ(outcome.height_after, 576u);
  // Reads the result back through libvips, so the reported size and media type are checked against
  // the bytes themselves.
  const auto seen = fx::probe(outcome.bytes);
  EXPECT_EQ(seen.width, 1024);
  EXPECT_EQ(seen.height, 576);
  EXPECT_TRUE(seen.loader == "VipsForeignLoadPngBuffer") << seen.loader;
  EXPECT_LT(outcome.bytes.size(), original.size());
}

TEST(ImageCodec, PhotoBecomesJpegWithoutItsExifAndGps) {
  const auto original = fx::photo_jpeg();
  // The marker and the EXIF block must both be in the input, or their absence from the output
  // would prove nothing.
  ASSERT_NE(original.find(fx::kGpsMarker), std::string::npos);
  ASSERT_TRUE(fx::probe(original).exif);
  const auto outcome = rewrite_image(original, defaults());
  ASSERT_TRUE(outcome.rewritten);
  EXPECT_EQ(outcome.media_type, "image/jpeg");
  EXPECT_EQ(outcome.width_after, 1024u);
  EXPECT_EQ(outcome.height_after, 768u);
  EXPECT_EQ(outcome.bytes.find(fx::kGpsMarker), std::string::npos);
  EXPECT_EQ(outcome.bytes.find("Exif"), std::string::npos);
  EXPECT_FALSE(fx::probe(outcome.bytes).exif);
  EXPECT_LT(outcome.bytes.size(), original.size());

  // Kept when asked to keep it.
  auto keep = defaults();
  keep.strip_metadata = false;
  const auto kept = rewrite_image(original, keep);
  ASSERT_TRUE(kept.rewritten);
  // The fixture puts the marker only in the EXIF segment, so finding it shows that the metadata
  // survived the re-encoding.
  EXPECT_NE(kept.bytes.find(fx::kGpsMarker), std::string::npos);
}

TEST(ImageCodec, AlphaStaysPngWithItsAlpha) {
  const auto outcome = rewrite_image(fx::alpha_png(), defaults());
  ASSERT_TRUE(outcome.rewritten);
  EXPECT_EQ(outcome.media_type, "image/png");
  EXPECT_EQ(outcome.width_after, 1024u);
  EXPECT_EQ(outcome.height_after, 512u);
  // The fourth band is the alpha. JPEG cannot carry one, which is why this image has to stay PNG.
  EXPECT_EQ(fx::probe(outcome.bytes).bands, 4);
}

TEST(ImageCodec, AnOpaquePhotoInPngBecomesJpeg) {
  // The photo's pixels, losslessly: far above the photo threshold as PNG.
  const auto photo = fx::photo_jpeg(1200, 900);
  // The input here is the fixture's JPEG, and its 1200 px are under the limit of 4000, so no
  // shrinking is called for. Together with the screenshot of the same size below, which must come
  // out as PNG, it shows that the content decides the output format.
  const auto as_png = rewrite_image(photo, ImageSettings{4000, 75, true});
  ASSERT_TRUE(as_png.rewritten);
  ASSERT_EQ(as_png.media_type, "image/jpeg");
  ImageSettings small;
  small.max_dimension = 600;
  const auto screenshot = rewrite_image(fx::screenshot_png(1200, 900), small);
  ASSERT_TRUE(screenshot.rewritten);
  EXPECT_EQ(screenshot.media_type, "image/png");
}

TEST(ImageCodec, NeverBiggerAtTheSameSize) {
  // Already small and well compressed: nothing to gain.
  const auto original = fx::screenshot_png(400, 300);
  const auto outcome = rewrite_image(original, defaults());
  // How well the encoder does decides which branch runs, so both are allowed. 400x300 is already
  // under the long-edge limit, so a rewrite has to win in bytes.
  if (outcome.rewritten) {
    EXPECT_LT(outcome.bytes.size(), original.size());
  } else {
    EXPECT_EQ(outcome.kept, KeptReason::NotSmaller);
    EXPECT_EQ(outcome.width_before, 400u);
  }
  // A small GIF cannot get smaller as PNG: it goes on as it came.
  const auto tiny = rewrite_image(fx::animated_gif(2, 2, 1), defaults());
  EXPECT_FALSE(tiny.rewritten);
  // With one frame the fixture sets no page height, so the GIF is not animated and only its size
  // keeps it.
  EXPECT_EQ(tiny.kept, KeptReason::NotSmaller);
}

TEST(ImageCodec, InputsThatGoOnUnchanged) {
  struct Case {
    const char* name;
    std::string bytes;
    KeptReason reason;
  };
  // The truncated files keep their first half, header included, and fail only when their pixels
  // are decoded. The bomb declares 100000 * 100000 = 10^10 pixels over a few bytes of data; it
  // must be turned away as TooManyPixels, not NotDecodable, so the count has to be checked before
  // decoding.
  const Case cases[] = {
      {"animated gif", fx::animated_gif(), KeptReason::Animated},
      {"truncated png", fx::truncated(fx::screenshot_png()), KeptReason::NotDecodable},
      {"truncated jpeg", fx::truncated(fx::photo_jpeg()), KeptReason::NotDecodable},
      {"png bomb", fx::png_bomb(), KeptReason::TooManyPixels},
      {"empty", "", KeptReason::NotDecodable},
      {"text", "hello, not an image", KeptReason::NotDecodable},
      {"svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="4000" height="4000"></svg>)", KeptReason::NotDecodable},
      {"png signature only", "\x89PNG\r\n\x1a\n", KeptReason::NotDecodable},
  };
  for (const auto& c : cases) {
    const auto outcome = rewrite_image(c.bytes, defaults());
    EXPECT_FALSE(outcome.rewritten) << c.name;
    EXPECT_EQ(outcome.kept, c.reason) << c.name << ": " << kept_reason_text(outcome.kept);
    // A kept image brings no bytes back: the caller goes on with the ones it passed in.
    EXPECT_TRUE(outcome.bytes.empty()) << c.name;
  }
  // A lower pixel cap turns an ordinary image away too.
  ImageSettings capped;
  // The screenshot has 1920 * 1080 = 2073600 pixels, far over this cap.
  capped.max_pixels = 1000;
  EXPECT_EQ(rewrite_image(fx::screenshot_png(), capped).kept, KeptReason::TooManyPixels);
}

}  // namespace
}  // namespace qf::images
