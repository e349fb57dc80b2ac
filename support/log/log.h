#pragma once
// The logging front every component calls:
//   support::log::info("hesk_hotkey", "[hook] installed", {{"key", "F9"}});
// A message that is costly to build can be passed as a function, which runs only when the event
// will be written:
//   support::log::debug("asr_core::audio", [&] { return fmt::format("[asr] {} frames", n); });

#include <concepts>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "support/log/event.h"
#include "support/log/level.h"

namespace support::log {

// Whether an event of this level and target would reach any output. Cheap: one atomic read
// rejects levels more verbose than anything the logger lets through.
bool enabled(Level level, std::string_view target);

// Hands the event to the process-wide logger when enabled. Never throws.
void log_event(Level level, std::string_view target, std::string message, Fields fields, std::source_location where);

template <class F>
concept MessageBuilder = std::invocable<F&> && std::convertible_to<std::invoke_result_t<F&>, std::string>;

#define SUPPORT_LOG_LEVEL_FUNCTIONS_(name, level)                                                       \
  inline void name(std::string_view target, std::string message, Fields fields = {},                    \
                   std::source_location where = std::source_location::current()) {                      \
    if (enabled(level, target)) log_event(level, target, std::move(message), std::move(fields), where); \
  }                                                                                                     \
  template <MessageBuilder F>                                                                           \
  void name(std::string_view target, F&& make_message, Fields fields = {},                              \
            std::source_location where = std::source_location::current()) {                             \
    if (enabled(level, target)) log_event(level, target, make_message(), std::move(fields), where);     \
  }

SUPPORT_LOG_LEVEL_FUNCTIONS_(trace, Level::Trace)
SUPPORT_LOG_LEVEL_FUNCTIONS_(debug, Level::Debug)
SUPPORT_LOG_LEVEL_FUNCTIONS_(info, Level::Info)
SUPPORT_LOG_LEVEL_FUNCTIONS_(warn, Level::Warn)
SUPPORT_LOG_LEVEL_FUNCTIONS_(error, Level::Error)

#undef SUPPORT_LOG_LEVEL_FUNCTIONS_

}  // namespace support::log
