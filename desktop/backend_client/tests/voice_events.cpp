/*
 * Turns voice stream events into plain text, so that tests can compare them as strings and a
 * mismatch is readable. The list form calls the single form for each event, which picks the layout
 * by the type the variant holds.
 */
#include "desktop/backend_client/tests/voice_events.h"

#include <fmt/format.h>

namespace hesk::backend_client::testing {

namespace {

// An empty optional is written as a word, so that it looks different from one holding an empty
// text.
template <class T>
std::string opt(const std::optional<T>& value) {
  if (!value) return "none";
  return fmt::format("{}", *value);
}

}  // namespace

std::string describe(const VoiceStreamEvent& event) {
  // std::visit needs an overload for every alternative, so a new kind of event does not compile
  // until it is added here.
  struct Visitor {
    std::string operator()(const VoiceStatus& s) const {
      return fmt::format("Status(phase={}, transcript={})", s.phase, opt(s.transcript));
    }
    std::string operator()(const VoiceToken& t) const { return fmt::format("Token({})", t.token); }
    std::string operator()(const VoiceDone& d) const {
      return fmt::format(
          "Done(recording_id={}, transcript={}, polished={}, model_used={}, confidence={}, examples_used={}, "
          "audio_id={}, source={}, target_app={}, output_language={}, enriched={}, latency={}/{}/{}/{}/{})",
          d.recording_id, d.transcript, d.polished, d.model_used, opt(d.confidence), d.examples_used, opt(d.audio_id),
          opt(d.source), opt(d.target_app), opt(d.output_language), opt(d.enriched_transcript), d.transcribe_ms,
          d.embed_ms, d.retrieve_ms, d.polish_ms, d.total_ms);
    }
    std::string operator()(const VoiceStreamError& e) const {
      return fmt::format(
          "Error(message={}, run_id={}, audio_id={}, error_code={}, diagnostic={}, retryable={}, "
          "owned_by_tolvane={})",
          e.message, opt(e.run_id), opt(e.audio_id), opt(e.error_code), opt(e.diagnostic), opt(e.retryable),
          opt(e.owned_by_tolvane));
    }
  };
  return std::visit(Visitor{}, event);
}

std::string describe(const std::vector<VoiceStreamEvent>& events) {
  std::string out;
  // Each event ends its own line, and an empty list gives an empty string.
  for (const auto& event : events) out += describe(event) + "\n";
  return out;
}

}  // namespace hesk::backend_client::testing
