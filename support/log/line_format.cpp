/*
 * Builds the text line of an event from a UTC time stamp and a record, quoting field values that
 * would blur where a field ends.
 */
#include "support/log/line_format.h"

#include <ctime>

#include <fmt/format.h>

#include "support/base/text.h"

namespace support::log {

namespace {

bool needs_quotes(const std::string& value) {
  if (value.empty()) return true;
  for (char c : value) {
    // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and get quoted.
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || c == '"' || c == '=' || byte == 0x7F) return true;
  }
  return false;
}

}  // namespace

std::string format_record(const LogEvent& event) {
  std::string line = fmt::format("{:>5} {}: {}", level_name(event.level), event.target, event.message);
  for (const auto& field : event.fields) {
    line += ' ';
    line += field.key;
    line += '=';
    line += needs_quotes(field.value) ? debug_quote(field.value) : field.value;
  }
  return line;
}

std::string format_time(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  // Division rounds toward zero, so -1 microsecond gives second 0 and fraction -1, corrected below
  // to second -1 and 999999: 23:59:59.999999 on 1969-12-31.
  auto seconds = micros / 1'000'000;
  auto fraction = micros % 1'000'000;
  if (fraction < 0) {  // before 1970: keep the fraction positive
    fraction += 1'000'000;
    --seconds;
  }
  std::time_t whole = static_cast<std::time_t>(seconds);
  std::tm parts{};
  // gmtime_r fills the local tm, with no buffer shared between threads.
  gmtime_r(&whole, &parts);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", parts.tm_year + 1900, parts.tm_mon + 1,
                     parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, fraction);
}

std::string format_line(const LogEvent& event) { return format_time(event.time) + " " + format_record(event); }

}  // namespace support::log
