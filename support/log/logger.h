#pragma once
// The process-wide logger: a filter, the text outputs it feeds, and the error sink that sees every
// ERROR event. It is the one logging singleton; until one is installed, events go to standard
// error at INFO and above.

#include <memory>
#include <string_view>
#include <vector>

#include "support/base/result.h"
#include "support/log/event.h"
#include "support/log/filter.h"
#include "support/log/sink.h"

namespace support::log {

class Logger {
 public:
  Logger(Filter filter, std::vector<std::shared_ptr<LogSink>> sinks, std::shared_ptr<ErrorSink> error_sink = nullptr);

  // The filter decides what reaches the text outputs; the error sink gets every ERROR event
  // whatever the filter says.
  bool enabled(Level level, std::string_view target) const;
  void log(const LogEvent& event) const;
  void flush() const;
  // The most verbose level that can reach any output.
  LevelFilter max_level() const;

  const Filter& filter() const { return filter_; }

 private:
  Filter filter_;
  std::vector<std::shared_ptr<LogSink>> sinks_;
  std::shared_ptr<ErrorSink> error_sink_;
};

// Fails with "a process-wide logger is already installed" when one is.
Result<void> install_logger(std::shared_ptr<Logger> logger);
// Test-only: back to the standard-error-at-INFO logger of a process with none installed.
void reset_logger_for_tests();
// The installed logger, or the standard-error-at-INFO one.
std::shared_ptr<const Logger> current_logger();
// current_logger()->max_level(), read without touching the logger itself.
LevelFilter current_max_level();

}  // namespace support::log
