#include "core/dictation_trace/dictation_trace.h"

#include <utility>

#include "core/dictation_trace/detail/text_hash.h"
#include "core/dictation_trace/text_redaction.h"
#include "support/base/text.h"

namespace hesk::core {

namespace {

// Lines end at line feeds; a carriage return goes only together with the line feed after it.
// A final line feed starts no further line, and the empty text has none.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t length = end - start;
    if (length > 0 && text[end - 1] == '\r') --length;
    lines.push_back(text.substr(start, length));
    start = end + 1;
  }
  return lines;
}

}  // namespace

DictationTrace new_dictation_trace() { return DictationTrace{}; }

std::string record_trace_text(DictationTrace& trace, std::string_view text) {
  // Stored texts end up in JSON, so bytes that are not UTF-8 become U+FFFD first; for valid
  // text this changes nothing.
  std::string decoded = support::from_utf8_lossy(text);

  std::string stored;
  bool redacted = false;
  bool first = true;
  for (std::string_view line : split_lines(decoded)) {
    Redacted result = redact_trace_line(line);
    if (!first) stored += '\n';
    first = false;
    stored += result.text;
    redacted = redacted || result.redacted;
  }

  std::string hash = detail::hex16(detail::fnv1a_64(stored));
  std::string reference = "t_" + hash;
  if (!trace.texts.contains(reference)) {
    TraceText entry;
    entry.hash = std::move(hash);
    entry.chars = support::count_scalars(stored);
    entry.words = support::count_words(stored);
    entry.redacted = redacted;
    entry.text = std::move(stored);
    trace.texts.emplace(reference, std::move(entry));
  }
  return reference;
}

void push_trace_stage(DictationTrace& trace, TraceStageInput input) {
  TraceStage stage;
  if (input.input) stage.input_ref = record_trace_text(trace, *input.input);
  if (input.output) stage.output_ref = record_trace_text(trace, *input.output);
  stage.changed = input.input && input.output && *input.input != *input.output;
  stage.index = trace.stages.size();
  stage.stage = std::string(input.stage);
  stage.component = std::string(input.component);
  stage.function = std::string(input.function);
  stage.duration_ms = input.duration_ms;
  if (input.reason) stage.reason = std::string(*input.reason);
  if (input.risk) stage.risk = std::string(*input.risk);
  stage.metadata = std::move(input.metadata);
  trace.stages.push_back(std::move(stage));
}

void set_trace_metadata(DictationTrace& trace, std::string_view key, support::json::Value value) {
  if (!trace.summary.is_object()) trace.summary = support::json::Object{};
  trace.summary.get_object()->insert_or_assign(std::string(key), std::move(value));
}

}  // namespace hesk::core
