#pragma once
// One log event as the sinks see it.

#include <chrono>
#include <source_location>
#include <string>
#include <vector>

#include "support/log/level.h"

namespace support::log {

// A structured field; the value is already text.
struct Field {
  std::string key;
  std::string value;
  bool operator==(const Field&) const = default;
};
using Fields = std::vector<Field>;

struct LogEvent {
  Level level = Level::Info;
  std::string target;  // module path, e.g. "hesk_hotkey" or "asr_core::audio"
  std::source_location callsite;
  std::string message;
  Fields fields;
  std::chrono::system_clock::time_point time;
};

}  // namespace support::log
