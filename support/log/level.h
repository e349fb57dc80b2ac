#pragma once
// Log levels and level filters.

#include <cstdint>
#include <optional>
#include <string_view>

namespace support::log {

// Ordered from the most verbose.
enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// The least severe level a filter lets through; Off lets nothing through.
enum class LevelFilter : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

constexpr bool allows(LevelFilter filter, Level level) {
  return static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(filter);
}

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);
// "trace" ... "error", "off".
std::string_view level_filter_name(LevelFilter filter);

// trace, debug, info, warn, error, off in any case, or the digits 0 (off) to 5 (trace).
std::optional<LevelFilter> parse_level_filter(std::string_view text);

}  // namespace support::log
