/*
 * Checks the text form of a log event piece by piece: the time stamp, the record without its time,
 * and the full line that joins them.
 */
#include "support/log/line_format.h"

#include <gtest/gtest.h>

namespace support::log {
namespace {

using std::chrono::microseconds;
using std::chrono::system_clock;

TEST(LogLineFormat, TimeStampIsUtcWithMicroseconds) {
  struct Case {
    long long micros;
    const char* expected;
  };
  // Microseconds from the epoch. The third is one microsecond into a leap day, and -1 has to
  // borrow from the second before, giving 59.999999 and not a negative fraction.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000000Z"},
      {1'700'000'000'123'456LL, "2023-11-14T22:13:20.123456Z"},
      {951'782'400'000'001LL, "2000-02-29T00:00:00.000001Z"},
      {-1, "1969-12-31T23:59:59.999999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_time(system_clock::time_point(microseconds(c.micros))), c.expected) << c.micros;
  }
}

TEST(LogLineFormat, RecordHoldsLevelTargetMessageThenFields) {
  struct Case {
    Level level;
    Fields fields;
    std::string expected;
  };
  // INFO and WARN are padded on the left to five columns. Values holding a space and the empty
  // value come out quoted, while F9 and 3 stay bare.
  const Case cases[] = {
      {Level::Info, {}, " INFO hesk_hotkey: [hook] up"},
      {Level::Error, {}, "ERROR hesk_hotkey: [hook] up"},
      {Level::Warn, {{"key", "F9"}, {"n", "3"}}, " WARN hesk_hotkey: [hook] up key=F9 n=3"},
      {Level::Debug, {{"path", "/a b"}, {"empty", ""}}, "DEBUG hesk_hotkey: [hook] up path=\"/a b\" empty=\"\""},
      {Level::Trace, {{"q", "say \"hi\"\n"}}, "TRACE hesk_hotkey: [hook] up q=\"say \\\"hi\\\"\\n\""},
  };
  for (const auto& c : cases) {
    LogEvent event{c.level, "hesk_hotkey", {}, "[hook] up", c.fields, {}};
    EXPECT_EQ(format_record(event), c.expected);
  }
}

TEST(LogLineFormat, LineIsTimeThenRecord) {
  LogEvent event{Level::Info, "t", {}, "m", {}, system_clock::time_point(microseconds(0))};
  // One of the two spaces joins the parts, the other is the padding of INFO.
  EXPECT_EQ(format_line(event), "1970-01-01T00:00:00.000000Z  INFO t: m");
}

}  // namespace
}  // namespace support::log
