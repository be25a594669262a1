#pragma once
// What the providers bill for an image, estimated from its dimensions alone.
// Both rules as their pricing pages described them in 2025; they change
// without notice, so these are estimates for counting, never for billing.

#include <cstdint>

namespace qf::images {

// OpenAI's tiled models at detail "high": fit into 2048 × 2048, then scale
// the short side down to 768, then 170 tokens per 512-px tile plus 85.
std::uint64_t openai_tiled_tokens(std::uint32_t width, std::uint32_t height);

// Anthropic: fit the long edge into 1568 px, then width × height / 750,
// capped at 1590 (their largest unresized image, 1092 × 1092, about 1.15 MP).
std::uint64_t anthropic_pixel_tokens(std::uint32_t width, std::uint32_t height);

}  // namespace qf::images
