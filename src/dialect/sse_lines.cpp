/*
 * Cuts a byte stream into lines at each LF and passes on the text after the data prefix; a line
 * split across chunks waits in pending_ until a later chunk ends it.
 */
#include "dialect/sse_lines.hpp"

namespace qf::dialect {
namespace {
constexpr std::string_view kDataPrefix = "data:";
}  // namespace

void SseLines::feed(std::string_view chunk, const std::function<void(std::string_view)>& on_data) {
  std::size_t pos = 0;
  for (auto lf = chunk.find('\n'); lf != std::string_view::npos; lf = chunk.find('\n', pos)) {
    const auto piece = chunk.substr(pos, lf - pos);
    // Only a line begun in an earlier chunk needs joining; others are viewed in place without a
    // copy.
    if (pending_.empty()) {
      line(piece, on_data);
    } else {
      pending_.append(piece);
      line(pending_, on_data);
      pending_.clear();
    }
    pos = lf + 1;
  }
  pending_.append(chunk.substr(pos));
  if (pending_.size() > kMaxLine) pending_.clear();
}

void SseLines::line(std::string_view text, const std::function<void(std::string_view)>& on_data) {
  // Lets CRLF streams read like LF ones.
  if (text.ends_with('\r')) text.remove_suffix(1);
  if (!text.starts_with(kDataPrefix)) return;
  auto payload = text.substr(kDataPrefix.size());
  if (payload.starts_with(' ')) payload.remove_prefix(1);
  on_data(payload);
}

}  // namespace qf::dialect
