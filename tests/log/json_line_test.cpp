// The JSON line layout and the extra fields of an event in both layouts.
#include <gtest/gtest.h>

#include <array>

#include "log/log_format.hpp"

namespace qf::log {
namespace {

Clock::time_point sample_time() {
  using namespace std::chrono;
  return sys_days{year{2025} / 3 / 1} + hours{12} + minutes{34} + seconds{56} + microseconds{123456};
}

// The third value marks a number, which JSON shows without quotes. The fourth marks a field as
// already in the message, which affects only the pretty line. request_id sets neither, so it is
// quoted in JSON and shown in both layouts.
const std::array<Field, 3> kFields{Field{"model", "gpt-4o", false, true}, Field{"messages", "2", true, true},
                                   Field{"request_id", "abc-1"}};

TEST(JsonLine, OneObjectWithTheFieldsAsKeys) {
  Event event{sample_time(), Level::Info, "quillfen::server", "Chat completion request: model=gpt-4o", kFields};
  EXPECT_EQ(format_json_line(event, 3),
            R"({"ts":"2025-03-01T12:34:56.123456Z","level":"INFO","target":"quillfen::server","thread":3,)"
            R"("message":"Chat completion request: model=gpt-4o","model":"gpt-4o","messages":2,"request_id":"abc-1"})");
}

TEST(JsonLine, EscapesQuotesBackslashesControlsAndBadUtf8) {
  // The byte ff is not valid UTF-8 and becomes the replacement character EF BF BD, while the valid
  // sequence E2 80 A6 passes through unchanged.
  Event event{sample_time(), Level::Warn, "t", "a\"b\\c\x01\xff\xE2\x80\xA6"};
  EXPECT_EQ(format_json_line(event, 1),
            R"({"ts":"2025-03-01T12:34:56.123456Z","level":"WARN","target":"t","thread":1,"message":"a\"b\\c\u0001)"
            "\xEF\xBF\xBD\xE2\x80\xA6\"}");
}

// "messages" is left out although the message text does not contain it: the flag decides, not a
// search of the text.
TEST(PrettyLine, ShowsFieldsNotInTheMessage) {
  Event event{sample_time(), Level::Info, "quillfen::server", "Chat completion request: model=gpt-4o", kFields};
  EXPECT_EQ(format_line(event, std::nullopt, false),
            "2025-03-01T12:34:56.123456Z  INFO quillfen::server: Chat completion request: model=gpt-4o "
            "request_id=abc-1");
}

}  // namespace
}  // namespace qf::log
