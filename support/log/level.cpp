/*
 * Maps levels and level filters to their names and parses a filter back from a word or digit.
 */
#include "support/log/level.h"

#include <array>

#include "support/base/text.h"

namespace support::log {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only by a value cast from outside the enumerators.
  return "?";
}

std::string_view level_filter_name(LevelFilter filter) {
  switch (filter) {
    case LevelFilter::Trace: return "trace";
    case LevelFilter::Debug: return "debug";
    case LevelFilter::Info: return "info";
    case LevelFilter::Warn: return "warn";
    case LevelFilter::Error: return "error";
    case LevelFilter::Off: return "off";
  }
  return "?";
}

std::optional<LevelFilter> parse_level_filter(std::string_view text) {
  struct Name {
    std::string_view word;
    std::string_view digit;
    LevelFilter filter;
  };
  // The digits run against the enum: "5" is Trace, whose value is 0, so a digit cannot simply be
  // cast.
  static constexpr std::array<Name, 6> kNames{{
      {"off", "0", LevelFilter::Off},
      {"error", "1", LevelFilter::Error},
      {"warn", "2", LevelFilter::Warn},
      {"info", "3", LevelFilter::Info},
      {"debug", "4", LevelFilter::Debug},
      {"trace", "5", LevelFilter::Trace},
  }};
  // Nothing is trimmed here; text that matches no row gives nullopt.
  for (const auto& name : kNames) {
    if (text == name.digit || eq_ignore_ascii_case(text, name.word)) return name.filter;
  }
  return std::nullopt;
}

}  // namespace support::log
