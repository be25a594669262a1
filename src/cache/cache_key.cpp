/*
 * Turns a request body into one canonical text and hashes it with the profile and target into the
 * key an answer is stored under. canonical_request parses the body, and write_canonical walks the
 * parsed tree, appending to a single string; a failure at any depth gives up the whole request.
 * cache_key then feeds its three parts through hash_part into one digest, so their order is part
 * of the key.
 */
#include "cache/cache_key.hpp"

#include <openssl/evp.h>
#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "types/json_write.hpp"

namespace qf::cache {
namespace {

// Fields that change how the answer travels, not what it says.
constexpr std::array<std::string_view, 2> kTransportFields = {"stream", "stream_options"};
constexpr std::string_view kAnswersField = "n";
// Deep documents are rejected rather than recursed into without end.
constexpr int kMaxDepth = 128;
// Doubles below 2^53 that are whole numbers are written as integers.
constexpr double kExactIntegers = 9007199254740992.0;

bool transport_field(std::string_view key) {
  return std::find(kTransportFields.begin(), kTransportFields.end(), key) != kTransportFields.end();
}

// Appends value to out, recursing into fields and items. On false, out holds a partial text the
// caller must drop. top is true for the root alone, so a field named "stream" inside a nested
// object stays in the key.
bool write_canonical(simdjson::dom::element value, std::string& out, int depth, bool top) {
  if (depth > kMaxDepth) return false;
  using simdjson::dom::element_type;
  switch (value.type()) {
    case element_type::OBJECT: {
      std::vector<std::pair<std::string_view, simdjson::dom::element>> fields;
      for (auto field : simdjson::dom::object(value)) {
        if (top && transport_field(field.key)) continue;
        fields.emplace_back(field.key, field.value);
      }
      // Stable: duplicate keys keep their order, so they still tell requests apart.
      std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      out.push_back('{');
      bool first = true;
      for (const auto& [key, inner] : fields) {
        if (!first) out.push_back(',');
        first = false;
        types::append_json_string(key, out);
        out.push_back(':');
        if (!write_canonical(inner, out, depth + 1, false)) return false;
      }
      out.push_back('}');
      return true;
    }
    case element_type::ARRAY: {
      out.push_back('[');
      bool first = true;
      for (auto item : simdjson::dom::array(value)) {
        if (!first) out.push_back(',');
        first = false;
        if (!write_canonical(item, out, depth + 1, false)) return false;
      }
      out.push_back(']');
      return true;
    }
    case element_type::STRING:
      types::append_json_string(std::string_view(value), out);
      return true;
    case element_type::INT64:
      types::append_json_number(std::int64_t(value), out);
      return true;
    case element_type::UINT64:
      types::append_json_number(std::uint64_t(value), out);
      return true;
    case element_type::DOUBLE: {
      // One spelling per value: 1, 1.0 and 1e0 are the same temperature.
      const double number = double(value);
      // The bound also keeps the cast in range: 1e300 is whole but does not fit an int64. 1e0
      // parses as a double, passes both tests and is written like the integer 1; 0.7 keeps its
      // fraction in the other branch.
      if (std::trunc(number) == number && std::fabs(number) < kExactIntegers) {
        types::append_json_number(static_cast<std::int64_t>(number), out);
      } else {
        types::append_json_number(number, out);
      }
      return true;
    }
    case element_type::BOOL:
      out += bool(value) ? "true" : "false";
      return true;
    case element_type::NULL_VALUE:
      out += "null";
      return true;
  }
  return false;
}

// The length goes in as eight bytes, lowest first, whatever the machine's byte order. Without it
// "ab" then "c" would hash like "a" then "bc"; with it the first length is 2 in one case and 1 in
// the other.
void hash_part(EVP_MD_CTX* ctx, std::string_view part) {
  const std::uint64_t size = part.size();
  std::array<unsigned char, 8> length{};
  for (std::size_t i = 0; i < length.size(); ++i) length[i] = static_cast<unsigned char>(size >> (8 * i));
  EVP_DigestUpdate(ctx, length.data(), length.size());
  EVP_DigestUpdate(ctx, part.data(), part.size());
}

}  // namespace

std::optional<CanonicalRequest> canonical_request(std::string_view body) {
  // Kept per thread so its buffers are reused. Elements and string views point into the parser and
  // last until this thread's next parse, so only copied text may leave this function.
  thread_local simdjson::dom::parser parser;
  simdjson::padded_string padded(body);
  simdjson::dom::element root;
  if (parser.parse(padded).get(root) != simdjson::SUCCESS) return std::nullopt;
  if (root.type() != simdjson::dom::element_type::OBJECT) return std::nullopt;
  CanonicalRequest canonical;
  canonical.text.reserve(body.size());
  if (!write_canonical(root, canonical.text, 0, true)) return std::nullopt;
  // Read as a double so that 2 and 2.0 both set the flag. A missing or non-numeric field fails the
  // get and leaves the flag false.
  double answers = 1;
  if (root[kAnswersField].get(answers) == simdjson::SUCCESS && answers > 1) canonical.several_answers = true;
  return canonical;
}

std::string cache_key(std::string_view profile, std::string_view target, std::string_view canonical) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  hash_part(ctx, profile);
  hash_part(ctx, target);
  hash_part(ctx, canonical);
  EVP_DigestFinal_ex(ctx, digest.data(), &size);
  EVP_MD_CTX_free(ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  // High half first: the byte 0xaf becomes "af", and the 32 bytes of the digest become 64 digits.
  for (unsigned int i = 0; i < size; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xf]);
  }
  return hex;
}

}  // namespace qf::cache
