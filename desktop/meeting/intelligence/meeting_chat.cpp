/*
 * Answers one question about one meeting. The question, summary, notes and transcript are trimmed
 * and laid out as marked blocks in a single user message, which goes out through the streamed call
 * together with the request id and the page events. The finished text is then cleaned and returned
 * with the provider, model and time that the reply reports. Failures of the call and empty answers
 * are logged here before they go back to the caller.
 */
#include "desktop/meeting/intelligence/meeting_chat.h"

#include "desktop/meeting/intelligence/chat_excerpt.h"
#include "desktop/meeting/intelligence/llm_config.h"
#include "desktop/meeting/intelligence/llm_limits.h"
#include "desktop/meeting/intelligence/log_targets.h"
#include "desktop/meeting/model/meeting_setting_readers.h"
#include "desktop/meeting/model/meeting_text.h"
#include "support/base/text.h"
#include "support/log/log.h"

namespace hesk::meeting {

namespace {

constexpr std::uint64_t kDefaultChatTranscriptBudget = 48000;
constexpr std::string_view kNoSummaryText = "No generated summary is available yet.";
constexpr std::string_view kExcerptNote =
    "\n(The transcript below is EXCERPTED to the most relevant moments for this question; `[…]` marks omitted spans. "
    "Rely on the summary for overall context and say so if the excerpt is insufficient.)";

}  // namespace

std::string meeting_chat_user_message(const MeetingChatQuestion& question, const SourcedTranscript& transcript,
                                      std::uint64_t budget) {
  // These views point into `question` and `transcript`, which must stay alive until the message is
  // built.
  const std::string_view asked = support::trim(question.question);
  const std::string_view summary = question.summary ? support::trim(*question.summary) : std::string_view();
  const std::string_view notes = question.notes ? support::trim(*question.notes) : std::string_view();
  std::string notes_block;
  // Blank notes leave the block out altogether, markers included, whereas a blank summary keeps
  // its markers and gets a placeholder sentence.
  if (!notes.empty()) {
    notes_block =
        "\n\nUser's personal notes (treat as high-priority context):\n<<<NOTES\n" + std::string(notes) + "\nNOTES>>>";
  }
  const std::string_view text = support::trim(transcript.text);
  const std::string excerpt = excerpt_transcript_for_question(text, asked, budget);
  // Compared with the trimmed text, not the raw one; otherwise surrounding blank space alone would
  // make a complete transcript look excerpted. The note tells the model that gaps are omissions.
  const std::string_view note = excerpt.size() < text.size() ? kExcerptNote : std::string_view();

  std::string message;
  message += "Transcript source: " + transcript.source + "\n";
  message += "\n";
  message += "Meeting intelligence:\n";
  message += "<<<SUMMARY\n";
  message += std::string(summary.empty() ? kNoSummaryText : summary) + "\n";
  message += "SUMMARY>>>" + notes_block + "\n";
  message += "\n";
  message += "Transcript:" + std::string(note) + "\n";
  message += "<<<TRANSCRIPT\n";
  message += excerpt + "\n";
  message += "TRANSCRIPT>>>\n";
  message += "\n";
  // The question stands last, after all the material, and without a closing line break.
  message += "Question:\n";
  message += asked;
  return message;
}

support::Result<MeetingChatResult> run_meeting_chat(const MeetingChatServices& services,
                                                    const MeetingChatQuestion& question,
                                                    const SourcedTranscript& transcript,
                                                    std::optional<std::filesystem::path> telemetry_folder) {
  const std::string_view asked = support::trim(question.question);
  // Comes before the configuration, so a question of blanks gives this error even when no key is
  // set.
  if (asked.empty()) return std::unexpected(std::string("question is empty"));
  TRY_ASSIGN(MeetingLlmConfig config, meeting_ai_provider_config(*services.llm.env));
  // Records sizes and names only, never the question or the transcript. The transcript's size is
  // in bytes, so one "é" in UTF-8 counts as 2.
  support::log::info(kMeetingEngineLog, "[meeting_engine] meeting chat request started",
                     {{"provider", config.provider},
                      {"model", config.model},
                      {"transcript_source", transcript.source},
                      {"transcript_chars", std::to_string(transcript.text.size())}});
  const std::uint64_t budget =
      meeting_setting_u64("TOLVANE_MEETING_CHAT_TRANSCRIPT_CHAR_BUDGET", kDefaultChatTranscriptBudget);
  const std::string message = meeting_chat_user_message(question, transcript, budget);
  const MeetingLlmRequest request{kMeetingChatSystemPrompt, message,        meeting_chat_timeout_secs(),
                                  meeting_ai_max_tokens(),  "meeting_chat", std::move(telemetry_folder)};
  // `config` is given away here; the provider and model of the result are therefore read from the
  // reply.
  auto reply = stream_meeting_llm(services.llm, request, std::move(config), question.request_id, services.events);
  // The error has to be logged before TRY_ASSIGN below, which returns it at once.
  if (!reply) {
    support::log::warn(kMeetingEngineLog, "[meeting_engine] meeting chat request failed", {{"error", reply.error()}});
  }
  TRY_ASSIGN(MeetingLlmReply answered, std::move(reply));
  std::string answer = strip_code_fences(answered.text);
  // Tested after the fences are removed, since the result promises an answer that is not empty in
  // its cleaned form.
  if (answer.empty()) {
    support::log::warn(kMeetingEngineLog, "[meeting_engine] meeting chat returned an empty answer");
    return std::unexpected(std::string("meeting chat returned an empty answer"));
  }
  support::log::info(
      kMeetingEngineLog, "[meeting_engine] meeting chat request completed",
      {{"latency_ms", std::to_string(answered.latency_ms)}, {"answer_chars", std::to_string(answer.size())}});
  return MeetingChatResult{"completed",         answered.provider, answered.model,
                           answered.latency_ms, transcript.source, std::move(answer)};
}

}  // namespace hesk::meeting
