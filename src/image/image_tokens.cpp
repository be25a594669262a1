/*
 * Estimates image tokens from width and height under two separate pricing rules. Both are pure
 * functions that only ever scale down, and an image with a zero side costs 0, which also avoids
 * dividing by zero.
 */
#include "image/image_tokens.hpp"

#include <algorithm>
#include <cmath>

namespace qf::images {
namespace {

constexpr double kOpenAiBox = 2048;
constexpr double kOpenAiShortSide = 768;
constexpr double kOpenAiTile = 512;
constexpr std::uint64_t kOpenAiPerTile = 170;
constexpr std::uint64_t kOpenAiBase = 85;
constexpr double kAnthropicLongEdge = 1568;
constexpr double kAnthropicPixelsPerToken = 750;
constexpr std::uint64_t kAnthropicMaxTokens = 1590;

}  // namespace

std::uint64_t openai_tiled_tokens(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return 0;
  double w = width;
  double h = height;
  const double fit = std::min(1.0, kOpenAiBox / std::max(w, h));
  w *= fit;
  h *= fit;
  const double shrink = std::min(1.0, kOpenAiShortSide / std::min(w, h));
  w = std::floor(w * shrink);
  h = std::floor(h * shrink);
  // A partly covered tile counts whole: 1920 × 1080 shrinks to about 1365 × 768, which is 3 × 2
  // tiles, or 1105 tokens.
  const auto tiles = static_cast<std::uint64_t>(std::ceil(w / kOpenAiTile) * std::ceil(h / kOpenAiTile));
  return kOpenAiPerTile * tiles + kOpenAiBase;
}

std::uint64_t anthropic_pixel_tokens(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return 0;
  double w = width;
  double h = height;
  const double fit = std::min(1.0, kAnthropicLongEdge / std::max(w, h));
  w = std::floor(w * fit);
  h = std::floor(h * fit);
  const auto tokens = static_cast<std::uint64_t>(std::llround(w * h / kAnthropicPixelsPerToken));
  // 2000 × 1000 is fitted to about 1568 × 784, some 1639 tokens, and so ends at the cap.
  return std::min(tokens, kAnthropicMaxTokens);
}

}  // namespace qf::images
