#pragma once
// The meeting chat command's body: which transcript the question is asked over (the page's own,
// else the recording meeting's live lines, else the engine's current one), where its usage is
// recorded, and the run on the blocking pool.

#include <optional>
#include <string>

#include "desktop/meeting/engine/meeting_engine_state.h"
#include "desktop/meeting/intelligence/meeting_chat.h"
#include "support/base/result.h"
#include "support/runtime/executor.h"

namespace hesk::meeting {

// The command's arguments as the page sent them.
struct MeetingChatCommandArgs {
  std::string request_id;
  std::string question;
  std::optional<std::string> summary;
  std::optional<std::string> transcript_override;
  std::optional<std::string> notes;
  std::optional<std::string> meeting_id;  // only to find the meeting's telemetry file
};

// Without a transcript from the page, the question about the meeting that records now is asked
// over its own live lines ("live"), any other over the engine's current transcript. Errors: the
// engine transcript's ("meeting transcript is not ready", "meeting engine lock poisoned") when
// the page sent none (a recording meeting with no live lines yet is not ready either), the
// chat's own, and "meeting chat task failed: {}" when the task cannot answer. An unusable
// meeting id only means no usage is recorded.
support::Result<MeetingChatResult> meeting_engine_chat(MeetingEngineState& state, const MeetingChatServices& services,
                                                       support::BlockingPool& pool, MeetingChatCommandArgs args);

}  // namespace hesk::meeting
