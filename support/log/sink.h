#pragma once
// Where events go once they pass the filter.

#include "support/log/event.h"

namespace support::log {

// A text output. Called from any thread; implementations synchronise themselves.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(const LogEvent& event) = 0;
  virtual void flush() {}
};

// Receives every ERROR event, with its message apart from its fields (the diagnostics reporter
// plugs in here). Called from any thread. An ERROR logged from inside on_error is not handed back
// to it, so a reporter that logs its own failures cannot loop.
class ErrorSink {
 public:
  virtual ~ErrorSink() = default;
  virtual void on_error(const LogEvent& event) = 0;
};

}  // namespace support::log
