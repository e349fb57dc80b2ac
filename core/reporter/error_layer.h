#pragma once
// Every event logged at ERROR anywhere also becomes a "tracing.error" diagnostics event, so
// errors that are only logged still reach the upload. Installed as the logger's error sink.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/reporter/diagnostics_reporter.h"
#include "core/scrub/privacy_scrub.h"
#include "support/log/event.h"
#include "support/log/sink.h"

namespace hesk::core {

// Longest message, in Unicode scalars, that an error event carries.
inline constexpr std::size_t kErrorMessageChars = 500;

// Collects an event's message: the text of every field named exactly "message", in order.
class MessageVisitor {
 public:
  void visit(std::string_view name, std::string_view value);
  // The event's message (which the logging front keeps apart) and then its fields.
  void visit_event(const support::log::LogEvent& event);
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// The message of an error event as it is reported: the callsite ("event <file>:<line>") when
// the event has none, the user's folder and name scrubbed, credentials redacted, then cut to
// kErrorMessageChars.
std::string error_event_message(const support::log::LogEvent& event, const ScrubSources& sources);

class DiagnosticsErrorLayer final : public support::log::ErrorSink {
 public:
  // Null: the process-wide reporter, looked up at each event.
  explicit DiagnosticsErrorLayer(std::shared_ptr<DiagnosticsReporter> reporter = nullptr);

  // Events below ERROR are ignored. Never throws.
  void on_error(const support::log::LogEvent& event) override;

 private:
  std::shared_ptr<DiagnosticsReporter> reporter_;
};

}  // namespace hesk::core
