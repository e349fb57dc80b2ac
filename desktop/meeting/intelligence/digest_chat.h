#pragma once
// Questions about a set of meetings (the meetings of a digest): each meeting's stored summary and
// transcript, the transcripts sharing one budget by their relevance to the question, answered
// once through the streamed call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/meeting/intelligence/digest_meeting_ref.h"
#include "desktop/meeting/intelligence/meeting_chat.h"
#include "support/base/result.h"
#include "support/runtime/executor.h"

namespace hesk::meeting {

inline constexpr std::string_view kDigestChatSystemPrompt =
    "You are Tolvane's cross-meeting Q&A engine.\n"
    "\n"
    "Answer the user's question using ONLY the supplied cross-meeting digest summary and the per-meeting transcript "
    "excerpts. Each excerpt is grouped under \"## <meeting title \u00b7 date>\"; lines may carry [mm:ss] timestamps "
    "and \"[\u2026]\" marks omitted spans.\n"
    "- Draw on multiple meetings when relevant, and compare or contrast them when the question asks.\n"
    "- Always attribute facts to their meeting (cite the meeting title/date, and the timestamp when useful).\n"
    "- If the answer is not present in the provided material, say so plainly. Do not infer owners, decisions, "
    "dates, or commitments beyond the material.\n"
    "- Be concise and well-structured.";

// A meeting's label and its text (a summary or a transcript).
struct DigestChatEntry {
  std::string label;
  std::string text;

  bool operator==(const DigestChatEntry&) const = default;
};

// The excerpt budget of each transcript, in order. One transcript takes all of `budget`; more
// get an even floor (budget / 3n, at least 800 bytes) and share the rest by how many of the
// question's words (repeats counted) occur in their first 16,000 characters, evenly when none
// does.
std::vector<std::uint64_t> digest_transcript_budgets(const std::vector<std::string>& transcripts,
                                                     std::string_view question, std::uint64_t budget);

// The user message: the selection line, the summaries block and the transcript excerpts.
std::string digest_chat_user_message(const std::vector<std::string>& labels,
                                     const std::optional<std::string>& digest_summary,
                                     const std::vector<DigestChatEntry>& summaries,
                                     const std::vector<DigestChatEntry>& transcripts, std::string_view question,
                                     std::uint64_t budget);

// Blocks for the whole exchange: run it on the blocking pool. Errors, in order: "question is
// empty", no meeting with a summary or transcript, the configuration's text, the call's text,
// "digest chat returned an empty answer". A reference whose id is not usable is left out of the
// context (never read) but still listed and counted.
support::Result<MeetingChatResult> run_digest_chat(const MeetingChatServices& services, std::string_view request_id,
                                                   std::string_view question, const std::vector<DigestMeetingRef>& refs,
                                                   const std::optional<std::string>& digest_summary);

// The digest chat command's body: refuses an empty selection, then runs the chat on `pool` and
// waits for it ("digest chat task failed: {}" when the task cannot answer).
support::Result<MeetingChatResult> meeting_engine_digest_chat(const MeetingChatServices& services,
                                                              support::BlockingPool& pool, std::string request_id,
                                                              std::string question, std::vector<DigestMeetingRef> refs,
                                                              std::optional<std::string> digest_summary);

}  // namespace hesk::meeting
