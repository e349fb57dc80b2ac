/*
 * Wraps a transcript between fixed markers, sends it to the model once or twice, and reads the
 * surviving reply into a result. When the second pass runs, its reply replaces the draft entirely:
 * text, provider and model come from it, and just the latency is added up. Every failing step
 * returns at once and storing comes last, so a failed run leaves an earlier stored result in
 * place. The reply is parsed against the same transcript text that the model was given.
 */
#include "desktop/meeting/intelligence/meeting_minutes.h"

#include <limits>
#include <system_error>
#include <utility>

#include "desktop/meeting/intelligence/intelligence_reply.h"
#include "desktop/meeting/intelligence/llm_config.h"
#include "desktop/meeting/intelligence/llm_limits.h"
#include "desktop/meeting/intelligence/log_targets.h"
#include "desktop/meeting/intelligence/minutes_prompts.h"
#include "desktop/meeting/model/meeting_setting_readers.h"
#include "desktop/meeting/model/processing_state.h"
#include "support/fs/atomic_write.h"
#include "support/log/log.h"

namespace hesk::meeting {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kDefaultAiTimeoutSecs = 120;

// Starts with a blank line because it is appended straight after a closing marker. No context
// gives an empty string, so the message ends at that marker; a context that is present but empty
// still produces the block. The "not evidence" label repeats a rule of the draft prompt.
std::string context_block(const std::optional<std::string>& analysis_context) {
  if (!analysis_context) return {};
  return "\n\nUser-provided reanalysis context (focus only, not evidence):\n<<<CONTEXT\n" + *analysis_context +
         "\nCONTEXT>>>";
}

// Stores the result and then the phase. The result is what the caller asked for, so a failed
// store is only logged; the phase follows only a stored result, so it never claims minutes that
// are not on disk.
void store_minutes(const fs::path& folder, const MeetingIntelligenceResult& result, const support::Clock& clock) {
  // The error code keeps a failed probe from throwing. A folder that is missing, for example
  // removed while the model calls ran, is not created again; the result is simply not stored.
  std::error_code probe;
  if (!fs::is_directory(folder, probe)) return;
  // The encoder cannot fail: bytes that are not UTF-8 are written as U+FFFD.
  const std::string text = encode_intelligence_result_file(result);
  const fs::path file = folder / kMeetingIntelligenceFileName;
  auto written = support::write_file_atomic(file, text);
  if (!written) {
    support::log::warn(kMeetingEngineLog, "[meeting_engine] failed to write meeting intelligence cache",
                       {{"path", file.string()}, {"error", written.error().message()}});
    return;
  }
  (void)write_meeting_state(folder, "summarized", std::nullopt, clock);
}

}  // namespace

std::uint64_t meeting_ai_timeout_secs() {
  return meeting_setting_u64("TOLVANE_MEETING_AI_TIMEOUT_SECS", kDefaultAiTimeoutSecs);
}

// The source line appears here and not in the verifier's message. The text carries no meeting
// date, which agrees with the prompt's statement that none is provided.
std::string minutes_draft_user_message(const SourcedTranscript& transcript,
                                       const std::optional<std::string>& analysis_context) {
  std::string message;
  message += "Transcript source: " + transcript.source + "\n";
  message += "\n";
  message += "Transcript:\n";
  message += "<<<TRANSCRIPT\n";
  message += transcript.text + "\n";
  message += "TRANSCRIPT>>>" + context_block(analysis_context);
  return message;
}

// The draft goes in as raw text because nothing has parsed it yet; it may not even be valid JSON.
// The user's context is repeated here since this is a separate request and the model sees nothing
// of the first one.
std::string minutes_verifier_user_message(const SourcedTranscript& transcript, std::string_view draft_reply,
                                          const std::optional<std::string>& analysis_context) {
  std::string message;
  message += "Transcript:\n";
  message += "<<<TRANSCRIPT\n";
  message += transcript.text + "\n";
  message += "TRANSCRIPT>>>\n";
  message += "\n";
  message += "Draft JSON:\n";
  message += "<<<JSON\n";
  message += std::string(draft_reply) + "\n";
  message += "JSON>>>" + context_block(analysis_context);
  return message;
}

// Compares before adding, because an unsigned sum would wrap. Drafts of 2000 and 3000 ms give
// 5000; with a draft 10 below the maximum and a verifier of 20, the room is 10 and the maximum is
// returned.
std::uint64_t combined_latency_ms(std::uint64_t draft_ms, std::uint64_t verifier_ms) {
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - draft_ms;
  return verifier_ms > room ? std::numeric_limits<std::uint64_t>::max() : draft_ms + verifier_ms;
}

support::Result<MeetingIntelligenceResult> generate_meeting_intelligence(
    const MeetingLlmServices& services, const SourcedTranscript& transcript,
    const std::optional<fs::path>& meeting_folder, const std::optional<std::string>& analysis_context) {
  // A configuration error ends the run before any request is made. Each call below receives its
  // own copy, since the call moves the provider and model names out of it.
  TRY_ASSIGN(const MeetingLlmConfig config, meeting_ai_provider_config(*services.env));
  // Read once per run, so a changed knob applies to the next run and both calls share it.
  const std::uint64_t timeout_secs = meeting_ai_timeout_secs();
  const std::uint64_t max_tokens = meeting_ai_max_tokens();

  // Kept in a named variable because the request stores a view of it; a temporary would be gone
  // before the call reads it.
  const std::string draft_message = minutes_draft_user_message(transcript, analysis_context);
  const MeetingLlmRequest draft_request{minutes_draft_system_prompt(), draft_message, timeout_secs, max_tokens,
                                        "meeting_intelligence",        meeting_folder};
  TRY_ASSIGN(MeetingLlmReply reply, run_meeting_llm(services, draft_request, config));

  // With the verifier off, the draft reply goes straight to the parser.
  if (meeting_ai_verify_enabled()) {
    const std::string verifier_message = minutes_verifier_user_message(transcript, reply.text, analysis_context);
    const MeetingLlmRequest verifier_request{
        minutes_verifier_system_prompt(), verifier_message, timeout_secs, max_tokens,
        "meeting_intelligence_verify",    meeting_folder};
    // A failed verifier fails the run: an unchecked draft is not passed off as verified minutes.
    TRY_ASSIGN(MeetingLlmReply verified, run_meeting_llm(services, verifier_request, config));
    // Must come before the move below, which overwrites the draft's latency.
    verified.latency_ms = combined_latency_ms(reply.latency_ms, verified.latency_ms);
    reply = std::move(verified);
  }

  // A reply that cannot be read ends the run with the reader's error; the model is not asked
  // again.
  TRY_ASSIGN(ParsedMeetingIntelligence parsed, parse_meeting_intelligence(reply.text, transcript.text));
  // The values are matched to fields by position. Several neighbours are plain strings, so a
  // changed field order could still compile and swap them.
  MeetingIntelligenceResult result{"completed",
                                   std::move(reply.provider),
                                   std::move(reply.model),
                                   reply.latency_ms,
                                   transcript.source,
                                   analysis_context,
                                   std::move(parsed.title),
                                   std::move(parsed.tags),
                                   std::move(parsed.summary),
                                   std::move(parsed.action_items),
                                   std::move(parsed.decisions)};
  if (meeting_folder) store_minutes(*meeting_folder, result, *services.clock);
  return result;
}

}  // namespace hesk::meeting
