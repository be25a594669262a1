// The providers' image pricing rules and the data-URL helpers.
#include <gtest/gtest.h>

#include "image/data_url.hpp"
#include "image/image_tokens.hpp"

namespace qf::images {
namespace {

TEST(ImageTokens, BothRulesOnKnownSizes) {
  struct Case {
    std::uint32_t w, h;
    std::uint64_t openai, anthropic;
  };
  // The first count brings the short side down to 768, then takes 170 per 512 px tile plus 85:
  // 1920x1080 becomes 1365x768, 3 x 2 tiles, 6 * 170 + 85 = 1105. The second is pixels / 750,
  // rounded and capped at 1590: 1024 * 576 / 750 gives 786. A zero side costs nothing.
  const Case cases[] = {
      {1920, 1080, 1105, 1590},  // a full-HD screenshot
      {1024, 576, 765, 786},     // the same at 1024 px
      {512, 512, 255, 350},
      {4096, 8192, 1105, 1590},  // fitted into 2048², short side 768; capped
      {1092, 1092, 765, 1590},
      {0, 100, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(openai_tiled_tokens(c.w, c.h), c.openai) << c.w << "x" << c.h;
    EXPECT_EQ(anthropic_pixel_tokens(c.w, c.h), c.anthropic) << c.w << "x" << c.h;
  }
}

TEST(DataUrl, Base64RoundTripAndRejects) {
  // Lengths 0 to 3 cover the padding cases. The last input starts with a zero byte, so its length
  // is given outright.
  for (std::string bytes : {std::string(""), std::string("a"), std::string("ab"), std::string("abc"),
                            std::string("\x00\xff\x10\x80", 4)}) {
    const auto text = encode_base64(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    const auto back = decode_base64(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, bytes);
  }
  EXPECT_EQ(encode_base64("Man"), "TWFu");
  EXPECT_EQ(*decode_base64("TWE"), "Ma");
  EXPECT_FALSE(decode_base64("TW!u").has_value());
  // One character carries 6 bits, less than a byte.
  EXPECT_FALSE(decode_base64("T").has_value());
  EXPECT_FALSE(decode_base64("TW Fu").has_value());
}

TEST(DataUrl, ParseAndMake) {
  const auto url = parse_data_url("data:image/png;base64,AAAA");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->media_type, "image/png");
  EXPECT_EQ(url->data, "AAAA");
  // The scheme and the base64 marker match in either case.
  EXPECT_TRUE(parse_data_url("DATA:image/jpeg;BASE64,QQ==").has_value());
  EXPECT_FALSE(parse_data_url("https://example.invalid/a.png").has_value());
  EXPECT_FALSE(parse_data_url("data:image/png,raw").has_value());
  EXPECT_FALSE(parse_data_url("data:").has_value());
  EXPECT_EQ(make_data_url("image/jpeg", "QQ=="), "data:image/jpeg;base64,QQ==");
}

}  // namespace
}  // namespace qf::images
