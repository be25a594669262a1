#pragma once
// The bytes a store keeps for one answer. A write cut short by a crash, a
// full disk or a second writer must never come back as an answer, so the
// value carries its length and a SHA-256 of its payload, and anything that
// does not check out is read as no entry at all.

#include <optional>
#include <string>
#include <string_view>

namespace qf::cache {

// Which API's plain answer the payload is.
enum class AnswerForm { Chat, Messages };

struct StoredAnswer {
  AnswerForm form = AnswerForm::Chat;
  // The answer's body in its plain (non-streamed) form.
  std::string body;
};

std::string encode_stored_answer(const StoredAnswer& answer);
// Nothing when the bytes are torn, of another version, or damaged.
std::optional<StoredAnswer> decode_stored_answer(std::string_view bytes);

}  // namespace qf::cache
