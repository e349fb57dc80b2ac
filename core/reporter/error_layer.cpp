/*
 * Copies error-level log events into the diagnostics queue. on_error drops other levels, has
 * error_event_message build a scrubbed and shortened text, and hands that with the event's target
 * to a reporter, either the one given at construction or the process-wide one.
 */
#include "core/reporter/error_layer.h"

#include <utility>

#include "core/reporter/detail/secret_redaction.h"
#include "core/reporter/process_reporter.h"
#include "core/scrub/privacy_scrub.h"
#include "support/base/text.h"

namespace hesk::core {

namespace json = support::json;

// Texts are joined without a separator: a message "a" and a field message "b" give "ab".
void MessageVisitor::visit(std::string_view name, std::string_view value) {
  if (name == "message") message_.append(value);
}

void MessageVisitor::visit_event(const support::log::LogEvent& event) {
  visit("message", event.message);
  for (const support::log::Field& field : event.fields) visit(field.key, field.value);
}

// The callsite fallback is filled in before the scrub, so a source path that contains the user's
// folder is cleaned like any other text.
std::string error_event_message(const support::log::LogEvent& event, const ScrubSources& sources) {
  MessageVisitor visitor;
  visitor.visit_event(event);
  std::string message = visitor.message();
  if (message.empty()) {
    message = "event " + std::string(event.callsite.file_name()) + ":" + std::to_string(event.callsite.line());
  }
  scrub_text(message, sources);
  // Before the cut, so a cut cannot leave the start of a secret behind unrecognised.
  detail::redact_secrets(message);
  return support::cut_to_chars(message, kErrorMessageChars);
}

DiagnosticsErrorLayer::DiagnosticsErrorLayer(std::shared_ptr<DiagnosticsReporter> reporter)
    : reporter_(std::move(reporter)) {}

void DiagnosticsErrorLayer::on_error(const support::log::LogEvent& event) {
  if (event.level != support::log::Level::Error) return;
  try {
    // The local shared_ptr keeps the reporter alive through this call even if the process-wide one
    // is replaced meanwhile.
    std::shared_ptr<DiagnosticsReporter> reporter = reporter_ ? reporter_ : diagnostics_reporter();
    json::Object context;
    context.append_unchecked(
        "message", json::Value(error_event_message(event, ScrubSources{reporter->folders(), reporter->env()})));
    context.append_unchecked("target", json::Value(event.target));
    reporter->report("tracing.error", DiagnosticSeverity::Error, json::Value(std::move(context)));
  } catch (...) {
    // A logging call must not fail because its diagnostics copy could not be made.
  }
}

}  // namespace hesk::core
