#include "support/log/log.h"

#include "support/log/logger.h"

namespace support::log {

bool enabled(Level level, std::string_view target) {
  if (!allows(current_max_level(), level)) return false;
  return current_logger()->enabled(level, target);
}

void log_event(Level level, std::string_view target, std::string message, Fields fields, std::source_location where) {
  try {
    LogEvent event{
        level, std::string(target), where, std::move(message), std::move(fields), std::chrono::system_clock::now()};
    current_logger()->log(event);
  } catch (...) {
    // Out of memory while logging: the event is dropped rather than thrown at the caller.
  }
}

}  // namespace support::log
