#pragma once
// For tests of any library that logs: a sink that keeps what it is given, and a scope that
// installs a process-wide logger writing to it.
//
//   support::log::testing::ScopedRecordingLogger logs;
//   run_the_code();
//   EXPECT_TRUE(logs.sink().contains(support::log::Level::Warn, "[sync] lock poisoned"));

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/log/line_format.h"
#include "support/log/logger.h"
#include "support/log/sink.h"

namespace support::log::testing {

class RecordingSink final : public LogSink, public ErrorSink {
 public:
  void write(const LogEvent& event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  void on_error(const LogEvent& event) override {
    std::lock_guard lock(mutex_);
    errors_.push_back(event);
  }

  std::vector<LogEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // What reached the error sink.
  std::vector<LogEvent> errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  // Each event as its line without the time stamp: "  WARN target: message key=value".
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& event : events_) out.push_back(format_record(event));
    return out;
  }
  // Events at `level` whose message contains `text`.
  std::size_t count(Level level, std::string_view text) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& event : events_) {
      if (event.level == level && event.message.find(text) != std::string::npos) ++n;
    }
    return n;
  }
  bool contains(Level level, std::string_view text) const { return count(level, text) > 0; }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
    errors_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogEvent> events_;
  std::vector<LogEvent> errors_;
};

// Installs a logger with `filter` (everything by default) writing to one RecordingSink, which is
// also the error sink; puts the no-logger state back on destruction. Replaces any logger a
// previous test left installed.
class ScopedRecordingLogger {
 public:
  explicit ScopedRecordingLogger(Filter filter = Filter({Directive{std::nullopt, std::nullopt, LevelFilter::Trace}}))
      : sink_(std::make_shared<RecordingSink>()) {
    reset_logger_for_tests();
    (void)install_logger(
        std::make_shared<Logger>(std::move(filter), std::vector<std::shared_ptr<LogSink>>{sink_}, sink_));
  }
  ScopedRecordingLogger(const ScopedRecordingLogger&) = delete;
  ScopedRecordingLogger& operator=(const ScopedRecordingLogger&) = delete;
  ~ScopedRecordingLogger() { reset_logger_for_tests(); }

  RecordingSink& sink() { return *sink_; }

 private:
  std::shared_ptr<RecordingSink> sink_;
};

}  // namespace support::log::testing
