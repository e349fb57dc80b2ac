/*
 * Holds the process-wide logger and passes events to its outputs. Readers load the current logger
 * and its most verbose level from two atomics, while install and reset take a mutex. The cached
 * level stays right because a Logger offers no way to change its filter or outputs once built.
 */
#include "support/log/logger.h"

#include <atomic>
#include <mutex>

#include "support/log/console_sink.h"

namespace support::log {

namespace {

// Per thread, so an ERROR logged inside on_error is held back only there; other threads still
// report theirs.
thread_local bool in_error_sink = false;

struct Installed {
  std::mutex mutex;  // serialises install and reset; readers go through the atomic
  std::atomic<std::shared_ptr<const Logger>> logger;
  std::atomic<LevelFilter> max_level{LevelFilter::Info};  // of `logger`, for the quick rejection
  bool installed = false;
  std::shared_ptr<const Logger> fallback;
};

// Never destroyed: threads may still log while the process exits.
Installed& installed() {
  static Installed* state = [] {
    auto* s = new Installed;
    s->fallback = std::make_shared<Logger>(Filter({Directive{std::nullopt, std::nullopt, LevelFilter::Info}}),
                                           std::vector{make_stderr_sink()});
    s->logger.store(s->fallback);
    s->max_level.store(s->fallback->max_level());
    return s;
  }();
  return *state;
}

}  // namespace

Logger::Logger(Filter filter, std::vector<std::shared_ptr<LogSink>> sinks, std::shared_ptr<ErrorSink> error_sink)
    : filter_(std::move(filter)), sinks_(std::move(sinks)), error_sink_(std::move(error_sink)) {
  // open_log_file_or_warn gives null on failure; dropping it here lets the methods below call each
  // sink unchecked and read an empty list as no text output.
  std::erase(sinks_, nullptr);
}

bool Logger::enabled(Level level, std::string_view target) const {
  if (level == Level::Error && error_sink_) return true;
  return !sinks_.empty() && filter_.enabled(level, target);
}

LevelFilter Logger::max_level() const {
  LevelFilter max = sinks_.empty() ? LevelFilter::Off : filter_.max_level();
  // Even with the filter off, min(Off, Error) gives Error, so the quick rejection still lets
  // errors reach the error sink.
  if (error_sink_) max = std::min(max, LevelFilter::Error);
  return max;
}

void Logger::log(const LogEvent& event) const {
  // Asked again because enabled() is also true for an ERROR meant only for the error sink.
  if (!sinks_.empty() && filter_.enabled(event.level, event.target)) {
    for (const auto& sink : sinks_) sink->write(event);
  }
  if (event.level == Level::Error && error_sink_ && !in_error_sink) {
    in_error_sink = true;
    try {
      error_sink_->on_error(event);
    } catch (...) {
      // The reporter failing must not make logging throw.
    }
    // Reached after an exception too; a flag left set would cut this thread off from the error
    // sink.
    in_error_sink = false;
  }
}

void Logger::flush() const {
  for (const auto& sink : sinks_) sink->flush();
}

Result<void> install_logger(std::shared_ptr<Logger> logger) {
  if (!logger) return std::unexpected(std::string("no logger to install"));
  auto& state = installed();
  std::lock_guard lock(state.mutex);
  if (state.installed) return std::unexpected(std::string("a process-wide logger is already installed"));
  state.installed = true;
  // Read before the move below empties `logger`.
  state.max_level.store(logger->max_level());
  state.logger.store(std::move(logger));
  return {};
}

void reset_logger_for_tests() {
  auto& state = installed();
  std::lock_guard lock(state.mutex);
  state.installed = false;
  state.max_level.store(state.fallback->max_level());
  state.logger.store(state.fallback);
}

// The returned pointer keeps the logger alive for its caller even when another one is stored
// meanwhile.
std::shared_ptr<const Logger> current_logger() { return installed().logger.load(); }

LevelFilter current_max_level() { return installed().max_level.load(std::memory_order_relaxed); }

}  // namespace support::log
