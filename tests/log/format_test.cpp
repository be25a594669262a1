/*
 * Pins the exact text of a log line, from the time stamp and the padded level to the thread
 * number, target and colours, and also the name of the daily file. The line and colour tests build
 * their events on one fixed instant, so the expected strings can be written out in full. The last
 * two tests cover the helpers that make a message printable and shorten it, where lengths count
 * bytes, not characters.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "log/log_format.hpp"

namespace qf::log {
namespace {

using namespace std::chrono;

// 2025-03-01T12:34:56.123456Z
Clock::time_point sample_time() {
  return sys_days{year{2025} / March / 1} + hours{12} + minutes{34} + seconds{56} + microseconds{123456};
}

TEST(FormatTimestamp, UtcWithSixFractionalDigits) {
  EXPECT_EQ(format_timestamp(sample_time()), "2025-03-01T12:34:56.123456Z");
  EXPECT_EQ(format_timestamp(Clock::time_point{}), "1970-01-01T00:00:00.000000Z");
  // Digits below a microsecond are cut, not rounded. Rounding 999999999 ns up would carry into the
  // next second and print a date in 2025.
  EXPECT_EQ(format_timestamp(sys_days{year{2024} / December / 31} + hours{23} + minutes{59} + seconds{59} +
                             nanoseconds{999999999}),
            "2024-12-31T23:59:59.999999Z");
}

struct LineCase {
  Level level;
  // Without a value the ThreadId part is left out altogether. Numbers are padded to two digits,
  // and longer ones such as 123 stay whole.
  std::optional<unsigned> thread;
  bool color;
  std::string expected;
};

class FormatLineTable : public ::testing::TestWithParam<LineCase> {};

TEST_P(FormatLineTable, LaysOutTheLine) {
  const auto& c = GetParam();
  Event event{sample_time(), c.level, "quillfen", "Starting QUILLFEN v0.1.0"};
  EXPECT_EQ(format_line(event, c.thread, c.color), c.expected);
}

// Level names are right-aligned to five columns, so INFO and WARN carry a leading space. In colour
// that space lies inside the colour codes, and the thread number stays uncoloured between the
// dimmed time stamp and target.
INSTANTIATE_TEST_SUITE_P(
    Layouts, FormatLineTable,
    ::testing::Values(
        LineCase{Level::Info, 1, false,
                 "2025-03-01T12:34:56.123456Z  INFO ThreadId(01) quillfen: Starting QUILLFEN v0.1.0"},
        LineCase{Level::Info, std::nullopt, false,
                 "2025-03-01T12:34:56.123456Z  INFO quillfen: Starting QUILLFEN v0.1.0"},
        LineCase{Level::Error, 123, false,
                 "2025-03-01T12:34:56.123456Z ERROR ThreadId(123) quillfen: Starting QUILLFEN v0.1.0"},
        LineCase{Level::Warn, 7, false,
                 "2025-03-01T12:34:56.123456Z  WARN ThreadId(07) quillfen: Starting QUILLFEN v0.1.0"},
        LineCase{Level::Trace, std::nullopt, false,
                 "2025-03-01T12:34:56.123456Z TRACE quillfen: Starting QUILLFEN v0.1.0"},
        LineCase{Level::Debug, std::nullopt, false,
                 "2025-03-01T12:34:56.123456Z DEBUG quillfen: Starting QUILLFEN v0.1.0"},
        LineCase{Level::Info, 1, true,
                 "\x1b[2m2025-03-01T12:34:56.123456Z\x1b[0m \x1b[32m INFO\x1b[0m ThreadId(01) "
                 "\x1b[2mquillfen:\x1b[0m Starting QUILLFEN v0.1.0"},
        LineCase{Level::Trace, std::nullopt, true,
                 "\x1b[2m2025-03-01T12:34:56.123456Z\x1b[0m \x1b[35mTRACE\x1b[0m "
                 "\x1b[2mquillfen:\x1b[0m Starting QUILLFEN v0.1.0"}));

TEST(FormatLine, ColoursEachLevel) {
  // Each entry is the colour code directly followed by the padded name, so the search fails if
  // anything stands between them.
  const std::pair<Level, std::string> colours[] = {{Level::Trace, "\x1b[35mTRACE"}, {Level::Debug, "\x1b[34mDEBUG"},
                                                   {Level::Info, "\x1b[32m INFO"},  {Level::Warn, "\x1b[33m WARN"},
                                                   {Level::Error, "\x1b[31mERROR"}};
  for (const auto& [level, coloured] : colours) {
    Event event{sample_time(), level, "t", "m"};
    EXPECT_NE(format_line(event, std::nullopt, true).find(coloured), std::string::npos) << coloured;
  }
}

TEST(DailyFileName, UsesTheUtcDate) {
  EXPECT_EQ(daily_file_name("quillfen.log", utc_day(sample_time())), "quillfen.log.2025-03-01");
  // One microsecond before midnight still belongs to the earlier day.
  auto midnight = sys_days{year{2025} / March / 2};
  EXPECT_EQ(daily_file_name("x", utc_day(midnight - microseconds{1})), "x.2025-03-01");
  EXPECT_EQ(daily_file_name("x", utc_day(midnight)), "x.2025-03-02");
}

TEST(SafeMessage, EscapesControlCharactersAndCutsLongMessages) {
  // The explicit length 16 in the third row keeps the bytes after the embedded NUL; built from the
  // pointer alone, the string would end at "nul". In the fourth row, c2 9b is a control character
  // in two bytes and is escaped as one, while c2 a9 is printable and stays.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain \u2014 text", "plain \u2014 text"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0esc\x1b[31mdel\x7f", 16), "nul\\u0000esc\\u001b[31mdel\\u007f"},
      {"csi \xc2\x9b and \xc2\xa9 stays", "csi \\u009b and \xc2\xa9 stays"},
  };
  for (const auto& c : cases) {
    std::string storage;
    EXPECT_EQ(safe_message(c.in, storage), c.out);
  }
  std::string storage;
  const std::string huge(kMaxMessageBytes + 10, 'a');
  // The note comes on top of the limit: the first kMaxMessageBytes bytes are kept whole, and only
  // the 10 cut ones are counted.
  EXPECT_EQ(safe_message(huge, storage), std::string(kMaxMessageBytes, 'a') + "\u2026(10 more bytes)");
}

TEST(Excerpt, CutsAtACharacterBoundary) {
  EXPECT_EQ(excerpt("short", 8), "short");
  EXPECT_EQ(excerpt("abcdefgh", 4), "abcd\u2026(4 more bytes)");
  // "\u00e9" is two bytes: a cut inside it moves before it.
  EXPECT_EQ(excerpt("ab\u00e9cd", 3), "ab\u2026(4 more bytes)");
}

}  // namespace
}  // namespace qf::log
