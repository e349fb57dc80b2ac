#pragma once
// Questions about one meeting: the prompt built from the minutes the page shows, the user's
// notes and the transcript (cut to the passages that matter for the question when it is long),
// answered through the streamed call so the pieces reach the page while they are written.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/paths/folder_provider.h"
#include "desktop/meeting/intelligence/meeting_chat_delta.h"
#include "desktop/meeting/intelligence/meeting_chat_result.h"
#include "desktop/meeting/intelligence/meeting_llm_call.h"
#include "desktop/meeting/intelligence/sourced_transcript.h"
#include "support/base/result.h"

namespace hesk::meeting {

inline constexpr std::string_view kMeetingChatSystemPrompt =
    "You are Tolvane's meeting Q&A engine.\n"
    "\n"
    "Answer using only the supplied transcript. Use meeting intelligence as a hint, not as authority.\n"
    "If the answer is not present, say that the transcript does not contain it.\n"
    "Do not infer owners, decisions, dates, or commitments beyond the transcript.\n"
    "When asked about decisions, use only the provided decisions list; if it is empty, say no explicit decisions "
    "are captured.\n"
    "When asked about risks or unresolved questions, do not label an accepted next step as a risk unless the "
    "transcript says it is uncertain, blocked, infeasible, or untested.\n"
    "When writing briefs, keep proposals and leanings out of the Decisions section unless the provided decisions "
    "list contains them.\n"
    "Be concise and cite timestamp/speaker labels when useful.";

// What both chats reach outside: the model call's clock and environment, the pages' events and
// the app-data folders (for the meeting folders).
struct MeetingChatServices {
  MeetingLlmServices llm;
  MeetingChatEvents events;
  std::shared_ptr<const core::FolderProvider> folders;
};

// The question's words and the page's texts as the meeting chat receives them.
struct MeetingChatQuestion {
  std::string request_id;
  std::string question;
  std::optional<std::string> summary;
  std::optional<std::string> notes;
};

// The user message for `question` over `transcript` with a transcript budget of `budget` bytes.
std::string meeting_chat_user_message(const MeetingChatQuestion& question, const SourcedTranscript& transcript,
                                      std::uint64_t budget);

// Blocks for the whole exchange: run it on the blocking pool. Errors, in order: "question is
// empty" (nothing sent), the configuration's text, the call's text, "meeting chat returned an
// empty answer". Usage is recorded for `telemetry_folder` when one is given.
support::Result<MeetingChatResult> run_meeting_chat(const MeetingChatServices& services,
                                                    const MeetingChatQuestion& question,
                                                    const SourcedTranscript& transcript,
                                                    std::optional<std::filesystem::path> telemetry_folder);

}  // namespace hesk::meeting
