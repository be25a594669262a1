/*
 * Packs an answer into one self-checking string and unpacks it again. The layout is the tag, the
 * payload length, the SHA-256 of the payload and then the payload, whose first byte is the form
 * and whose rest is the body. Both functions rely on this order, so they must change together.
 */
#include "cache/stored_answer.hpp"

#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace qf::cache {
namespace {

// A new layout gets a new tag; old entries then read as misses and age out.
constexpr std::string_view kTag = "qfc1";
constexpr std::size_t kLengthBytes = 8;
constexpr std::size_t kDigestBytes = SHA256_DIGEST_LENGTH;
// The last 1 is the form byte, so any entry that passes the size check has a payload to call
// front() on: 4 + 8 + 32 + 1 = 45 bytes at least.
constexpr std::size_t kHeadBytes = 4 + kLengthBytes + kDigestBytes + 1;

std::array<unsigned char, kDigestBytes> digest_of(std::string_view payload) {
  std::array<unsigned char, kDigestBytes> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), digest.data());
  return digest;
}

char form_byte(AnswerForm form) { return form == AnswerForm::Messages ? 'm' : 'c'; }

}  // namespace

std::string encode_stored_answer(const StoredAnswer& answer) {
  std::string payload;
  payload.reserve(answer.body.size() + 1);
  payload.push_back(form_byte(answer.form));
  payload += answer.body;
  std::string out;
  out.reserve(kHeadBytes + payload.size());
  out += kTag;
  const std::uint64_t size = payload.size();
  // Lowest byte first, whatever the machine's byte order: a payload of 300 bytes is written as 2c
  // 01 and six zero bytes.
  for (std::size_t i = 0; i < kLengthBytes; ++i) out.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
  const auto digest = digest_of(payload);
  out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  out += payload;
  return out;
}

std::optional<StoredAnswer> decode_stored_answer(std::string_view bytes) {
  if (bytes.size() < kHeadBytes || bytes.substr(0, kTag.size()) != kTag) return std::nullopt;
  std::uint64_t size = 0;
  for (std::size_t i = 0; i < kLengthBytes; ++i) {
    size |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[kTag.size() + i])) << (8 * i);
  }
  const auto payload = bytes.substr(kTag.size() + kLengthBytes + kDigestBytes);
  // The length must match exactly, so extra bytes are refused like missing ones, and before the
  // hash is worked out.
  if (payload.size() != size) return std::nullopt;
  const auto digest = digest_of(payload);
  if (std::memcmp(digest.data(), bytes.data() + kTag.size() + kLengthBytes, kDigestBytes) != 0) return std::nullopt;
  StoredAnswer answer;
  if (payload.front() == 'm') {
    answer.form = AnswerForm::Messages;
  } else if (payload.front() != 'c') {
    // Only 'm' and 'c' are known forms; 'c' needs no assignment, as Chat is the default.
    return std::nullopt;
  }
  answer.body.assign(payload.substr(1));
  return answer;
}

}  // namespace qf::cache
